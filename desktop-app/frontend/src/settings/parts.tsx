import type { ReactNode } from "react";
import { Icon, type IconName } from "../shared/icons/Icon";

// The pieces the settings and protection pages are drawn with.

export function Section({ title, children }: { title: string; children: ReactNode }) {
  return (
    <section aria-label={title} className="flex flex-col gap-2">
      <h2 className="px-1 text-xs font-semibold tracking-wide text-faint uppercase">{title}</h2>
      <div className="divide-y divide-line rounded-2xl border border-line bg-chrome backdrop-blur">{children}</div>
    </section>
  );
}

export function IconTile({ icon }: { icon: IconName }) {
  return (
    <span className="flex size-9 shrink-0 items-center justify-center rounded-lg bg-primary-500 text-white">
      <Icon name={icon} size={18} />
    </span>
  );
}

// A row: icon tile, title and a description that wraps, the control at the right, and what
// belongs under the row (indented to the text column).
export function Row({ icon, title, description, control, children, name }: { icon: IconName; title: ReactNode; description: ReactNode; control?: ReactNode; children?: ReactNode; name: string }) {
  return (
    <div data-row={name} className="px-4 py-3">
      <div className="flex items-center gap-3">
        <IconTile icon={icon} />
        <div className="min-w-0 flex-1">
          <div className="text-sm font-semibold">{title}</div>
          <div data-row-description className="text-xs break-words text-faint">
            {description}
          </div>
        </div>
        {control}
      </div>
      {children && <div className="mt-2 pl-12">{children}</div>}
    </div>
  );
}

export function ErrorBox({ text }: { text: string | null }) {
  if (text === null) return null;
  return (
    <p role="alert" data-error-box className="rounded-lg border border-red-500/40 bg-red-500/10 px-3 py-2 text-sm text-red-600 dark:text-red-400">
      {text}
    </p>
  );
}
