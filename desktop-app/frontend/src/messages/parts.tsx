import { useTranslation } from "react-i18next";
import { Icon } from "../shared/icons/Icon";
import { actionLabel, kindOf, type MessageView } from "./records";

export function KindIcon({ message, size }: { message: MessageView; size: number }) {
  const kind = kindOf(message);
  return <Icon name={kind.icon} size={size} style={{ color: kind.colour }} className="shrink-0" />;
}

export function Badge({ message }: { message: MessageView }) {
  const { t } = useTranslation("common");
  const kind = kindOf(message);
  return (
    <span
      className="shrink-0 rounded px-1.5 py-0.5 text-[10px] font-bold uppercase"
      style={{ color: kind.colour, background: `${kind.colour}29` }}
      data-badge={message.kind}
    >
      {t(`appMessages.badge.${kind.badge}`)}
    </span>
  );
}

// Text from the service is always rendered as text; line breaks in a body show as line breaks.
export function Body({ message, className = "" }: { message: MessageView; className?: string }) {
  if (!message.body) return null;
  return <p className={`text-sm whitespace-pre-line text-muted ${className}`}>{message.body}</p>;
}

export function ActionButton({ message, onClick, wide }: { message: MessageView; onClick: () => void; wide?: boolean }) {
  const { t } = useTranslation("common");
  const label = actionLabel(message);
  if (!label) return null;
  return (
    <button
      type="button"
      onClick={onClick}
      data-action
      className={`qv-press qv-focus rounded-lg bg-[#FF7428] px-3 py-1.5 text-sm font-semibold text-white ${wide ? "w-full py-2.5" : ""}`}
    >
      {"text" in label ? label.text : t(label.key)}
    </button>
  );
}

export function CloseButton({ onClick }: { onClick: () => void }) {
  const { t } = useTranslation("common");
  return (
    <button
      type="button"
      aria-label={t("appMessages.close")}
      title={t("appMessages.close")}
      onClick={onClick}
      className="qv-press qv-focus flex size-7 shrink-0 items-center justify-center rounded-lg text-faint hover:bg-hover hover:text-fg"
    >
      <Icon name="x" size={16} />
    </button>
  );
}
