import { invoke } from "./bridge/transport";

// Window drag regions: a press on an element marked data-qv-drag (not on a control inside it)
// starts moving the window; a double-click toggles its maximised state.
function inDragRegion(target: EventTarget | null): boolean {
  if (!(target instanceof Element)) return false;
  if (target.closest("button, a, input, select, textarea, [role=button], [role=option], [role=listbox]")) return false;
  return target.closest("[data-qv-drag]") !== null;
}

export function installDragRegions(): void {
  document.addEventListener("mousedown", (event) => {
    if (event.button === 0 && event.detail === 1 && inDragRegion(event.target)) {
      invoke("shell:start_dragging").catch(() => {});
    }
  });
  document.addEventListener("dblclick", (event) => {
    if (inDragRegion(event.target)) invoke("shell:internal_toggle_maximize").catch(() => {});
  });
}
