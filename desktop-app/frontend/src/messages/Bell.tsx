import { useCallback, useEffect, useRef, useState } from "react";
import { useTranslation } from "react-i18next";
import { app } from "../shared/bridge/commands";
import { errorText } from "../shared/bridge/readers";
import { Icon } from "../shared/icons/Icon";
import { resolvedLanguage } from "../shared/i18n/store";
import { useOutsidePress } from "../shared/useOutsidePress";
import { ActionButton, Badge, Body, KindIcon } from "./parts";
import { bellDate, emptyBell, readBell, type BellItem, type BellState } from "./records";
import { usePolled } from "./usePolled";

function Entry({ item, onAct }: { item: BellItem; onAct: () => void }) {
  const { i18n } = useTranslation();
  const date = bellDate(item.updatedAt, resolvedLanguage(i18n));
  return (
    <li className="flex gap-3 border-b border-line px-4 py-3 last:border-b-0" data-bell-item={item.id}>
      <KindIcon message={item} size={18} />
      <div className="flex min-w-0 flex-1 flex-col items-start gap-1">
        <div className="flex max-w-full items-center gap-2">
          <p className="truncate text-sm font-semibold">{item.title}</p>
          <Badge message={item} />
        </div>
        <Body message={item} className="text-xs" />
        <div className="flex w-full items-center justify-between gap-2">
          <span className="text-xs text-faint" data-date>
            {date ?? ""}
          </span>
          <ActionButton message={item} onClick={onAct} />
        </div>
      </div>
    </li>
  );
}

// The header's bell: a dot while something is unread; opening it marks every listed message seen.
export function Bell() {
  const { t } = useTranslation("common");
  const [bell, setBell] = useState<BellState>(emptyBell);
  const [open, setOpen] = useState(false);
  const box = useRef<HTMLDivElement>(null);

  const reload = useCallback(() => {
    app.messagesBell().then(
      (answer) => setBell(readBell(answer)),
      (failure) => console.warn("bell:", errorText(failure)),
    );
  }, []);
  usePolled(reload);
  useOutsidePress(box, open, () => setOpen(false));

  useEffect(() => {
    if (!open) return;
    const key = (event: KeyboardEvent) => event.key === "Escape" && setOpen(false);
    document.addEventListener("keydown", key);
    return () => document.removeEventListener("keydown", key);
  }, [open]);

  useEffect(() => {
    if (!open || bell.unread <= 0) return;
    app.openMessagesBell().then(
      (answer) => setBell(readBell(answer)),
      () => {},
    );
  }, [open, bell.unread]);

  const act = (id: string) => {
    setOpen(false);
    void app.actOnMessage(id).catch(() => {}).finally(reload);
  };

  return (
    <div ref={box} className="relative" data-bell data-unread={bell.unread}>
      <button
        type="button"
        aria-label={t("appMessages.bell.title")}
        title={t("appMessages.bell.title")}
        aria-expanded={open}
        onClick={() => setOpen((value) => !value)}
        className="qv-press relative flex size-8 items-center justify-center rounded-lg text-faint hover:bg-hover hover:text-fg"
      >
        <Icon name="bell" />
        {bell.unread > 0 && <span className="absolute top-1 right-1 size-2 rounded-full bg-red-500" data-unread-dot />}
      </button>
      {open && (
        <div className="absolute top-full right-0 z-50 mt-2 flex max-h-[440px] w-[340px] flex-col overflow-hidden rounded-2xl border border-line bg-menu text-fg shadow-2xl" data-bell-panel>
          <p className="border-b border-line px-4 py-3 text-sm font-semibold">{t("appMessages.bell.title")}</p>
          {bell.items.length === 0 ? (
            <p className="px-4 py-6 text-center text-sm text-faint">{t("appMessages.bell.empty")}</p>
          ) : (
            <ul className="overflow-y-auto">
              {bell.items.map((item) => (
                <Entry key={item.id} item={item} onAct={() => act(item.id)} />
              ))}
            </ul>
          )}
        </div>
      )}
    </div>
  );
}
