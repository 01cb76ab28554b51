// The on/off switch of the settings, split-tunnelling and protection pages. It shows the value it
// is given and never changes it itself: a click asks for the opposite through `onChange`.
export function Switch({ on, label, disabled = false, onChange }: { on: boolean; label: string; disabled?: boolean; onChange: (value: boolean) => void }) {
  return (
    <button
      type="button"
      role="switch"
      aria-checked={on}
      aria-label={label}
      disabled={disabled}
      onClick={() => onChange(!on)}
      className={`relative h-6 w-12 shrink-0 rounded-full transition-colors disabled:opacity-50 ${on ? "bg-primary-500" : "bg-line"}`}
    >
      <span className={`absolute top-0.5 size-5 rounded-full bg-white shadow transition-[left] ${on ? "left-[26px]" : "left-0.5"}`} />
    </button>
  );
}
