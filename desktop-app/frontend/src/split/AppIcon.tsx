import { Icon } from "../shared/icons/Icon";

// An app's icon at 32 by 32 pixels, or a neutral tile when there is none.
export function AppIcon({ icon }: { icon: string | null | undefined }) {
  if (icon) return <img src={icon} alt="" width={32} height={32} className="size-8 shrink-0 rounded-md object-contain" />;
  return (
    <span data-neutral-icon className="flex size-8 shrink-0 items-center justify-center rounded-md bg-line text-faint">
      <Icon name="folder" />
    </span>
  );
}
