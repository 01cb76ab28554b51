// Whether the page is on screen and has the keyboard focus.
export function pageFocused(): boolean {
  return document.visibilityState === "visible" && document.hasFocus();
}
