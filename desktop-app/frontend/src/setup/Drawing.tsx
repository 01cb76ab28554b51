import type { ReactNode } from "react";

// A small mock window of a System Settings pane or system prompt, hidden from assistive technology.
export function MockWindow({ title, width = 200, children }: { title?: string; width?: number; children: ReactNode }) {
  return (
    <div aria-hidden="true" data-drawing={title ?? ""} style={{ width }} className="shrink-0 overflow-hidden rounded-lg border border-line bg-app text-[10px] shadow">
      <div className="flex items-center gap-1 border-b border-line px-2 py-1">
        <span className="size-1.5 rounded-full bg-red-400" />
        <span className="size-1.5 rounded-full bg-amber-400" />
        <span className="size-1.5 rounded-full bg-green-400" />
        {title && <span className="ml-1 min-w-0 text-[9px] break-words text-faint">{title}</span>}
      </div>
      <div className="p-2">{children}</div>
    </div>
  );
}
