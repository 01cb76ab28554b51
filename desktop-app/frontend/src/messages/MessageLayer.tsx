import { useCallback, useEffect, useRef, useState } from "react";
import { useTranslation } from "react-i18next";
import { app } from "../shared/bridge/commands";
import { errorText } from "../shared/bridge/readers";
import { pageFocused } from "./focus";
import { ActionButton, Badge, Body, CloseButton, KindIcon } from "./parts";
import { noMessages, readState, type MessagesState, type MessageView } from "./records";
import { usePolled } from "./usePolled";

function Banner({ message, onAct, onDismiss }: { message: MessageView; onAct: () => void; onDismiss: () => void }) {
  return (
    <div
      data-message-banner={message.id}
      className="mx-auto mt-2 flex w-[min(680px,calc(100%-2rem))] shrink-0 items-start gap-3 rounded-2xl border border-line bg-menu p-4 text-fg shadow-xl"
    >
      <KindIcon message={message} size={20} />
      <div className="flex min-w-0 flex-1 flex-col items-start gap-1.5">
        <div className="flex max-w-full items-center gap-2">
          <p className="truncate font-semibold">{message.title}</p>
          <Badge message={message} />
        </div>
        <Body message={message} />
        <ActionButton message={message} onClick={onAct} />
      </div>
      {message.dismissible && <CloseButton onClick={onDismiss} />}
    </div>
  );
}

function Modal({ message, onAct, onDismiss }: { message: MessageView; onAct: () => void; onDismiss: () => void }) {
  const { t } = useTranslation("common");
  const hasAction = message.ctaAction !== "none";
  return (
    <div className="pointer-events-auto fixed inset-0 z-50 flex items-center justify-center bg-black/60 p-4" data-message-veil>
      <div role="dialog" aria-label={message.title} data-message-modal={message.id} className="flex w-full max-w-[28rem] flex-col gap-4 rounded-2xl border border-line bg-menu p-5 text-fg shadow-2xl">
        <div className="flex items-start gap-3">
          <KindIcon message={message} size={22} />
          <p className="min-w-0 flex-1 font-semibold break-words">{message.title}</p>
          <Badge message={message} />
          {message.dismissible && <CloseButton onClick={onDismiss} />}
        </div>
        <Body message={message} />
        <ActionButton message={message} onClick={onAct} wide />
        {message.dismissible && (
          <button type="button" onClick={onDismiss} className="qv-focus w-full py-1.5 text-sm text-muted hover:text-fg" data-dismiss-text>
            {hasAction ? t("appMessages.later") : t("appMessages.gotIt")}
          </button>
        )}
      </div>
    </div>
  );
}

// The banner the app says is due, under the header where it moves the screen down instead of
// covering it, and the modal over everything, on every screen; it reports each one shown while
// the window is visible and focused, once the app has acknowledged it.
export function MessageLayer() {
  const [state, setState] = useState<MessagesState>(noMessages);
  const acknowledged = useRef(new Set<string>());
  const asking = useRef(new Set<string>());
  const shownIds = useRef<string[]>([]);
  shownIds.current = [state.banner?.id, state.modal?.id].filter((id): id is string => !!id);

  const reload = useCallback(() => {
    app.messages().then(
      (answer) => setState(readState(answer)),
      (failure) => console.warn("messages:", errorText(failure)),
    );
  }, []);

  const report = useCallback(() => {
    for (const id of shownIds.current) {
      if (!pageFocused() || acknowledged.current.has(id) || asking.current.has(id)) continue;
      asking.current.add(id);
      app
        .markMessageShown(id)
        .then(
          (recorded) => {
            if (recorded === true) acknowledged.current.add(id);
          },
          () => {},
        )
        .finally(() => asking.current.delete(id));
    }
  }, []);

  usePolled(reload, report);
  const pair = shownIds.current.join("\n");
  useEffect(report, [pair, report]);

  const act = (id: string) => void app.actOnMessage(id).catch(() => {}).finally(reload);
  const dismiss = (id: string) => void app.dismissMessage(id).catch(() => {}).finally(reload);
  const { banner, modal } = state;
  return (
    <>
      {banner && <Banner message={banner} onAct={() => act(banner.id)} onDismiss={() => dismiss(banner.id)} />}
      {modal && <Modal message={modal} onAct={() => act(modal.id)} onDismiss={() => dismiss(modal.id)} />}
    </>
  );
}
