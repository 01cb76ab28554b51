import { useEffect, useRef, useState } from "react";
import { useTranslation } from "react-i18next";
import { Icon } from "../icons/Icon";
import { usePopupRoom } from "../usePopupRoom";
import { languages } from "./resources";

// The pill that lists the four languages; "dark" on the sign-in screens, "plain" in settings.
export function LanguagePicker({ variant }: { variant: "dark" | "plain" }) {
  const { t, i18n } = useTranslation("welcome");
  const [open, setOpen] = useState(false);
  const box = useRef<HTMLDivElement>(null);
  const room = usePopupRoom(box, open, languages.length * 36 + 10);
  const current = languages.find((language) => language.code === i18n.resolvedLanguage) ?? languages[0];

  useEffect(() => {
    if (!open) return;
    const press = (event: MouseEvent) => {
      if (!box.current?.contains(event.target as Node)) setOpen(false);
    };
    const key = (event: KeyboardEvent) => {
      if (event.key === "Escape") setOpen(false);
    };
    document.addEventListener("mousedown", press);
    document.addEventListener("keydown", key);
    return () => {
      document.removeEventListener("mousedown", press);
      document.removeEventListener("keydown", key);
    };
  }, [open]);

  const dark = variant === "dark";
  return (
    <div ref={box} className="relative">
      <button
        type="button"
        aria-label={t("selectLanguage")}
        aria-haspopup="listbox"
        aria-expanded={open}
        onClick={() => setOpen(!open)}
        className={`qv-press flex items-center gap-2 rounded-full px-3 py-1.5 text-sm ${
          dark ? "bg-black/40 text-white backdrop-blur-md" : "bg-field border border-line text-fg"
        }`}
      >
        <Icon name="globe" />
        <span>{current.label}</span>
        <Icon name="chevronDown" className={`transition-transform ${open ? "rotate-180" : ""}`} />
      </button>
      {open && (
        <ul
          role="listbox"
          aria-label={t("selectLanguage")}
          style={{ maxHeight: room.height }}
          className={`absolute right-0 z-50 min-w-[170px] overflow-y-auto rounded-xl py-1 text-sm shadow-lg ${room.up ? "bottom-full mb-2" : "mt-2"} ${
            dark ? "bg-neutral-900 text-white border border-white/10" : "bg-menu border border-line text-fg"
          }`}
        >
          {languages.map((language) => {
            const selected = language.code === current.code;
            return (
              <li
                key={language.code}
                role="option"
                aria-selected={selected}
                tabIndex={0}
                onClick={() => {
                  void i18n.changeLanguage(language.code);
                  setOpen(false);
                }}
                onKeyDown={(event) => {
                  if (event.key === "Enter" || event.key === " ") {
                    void i18n.changeLanguage(language.code);
                    setOpen(false);
                  }
                }}
                className="flex cursor-pointer items-center justify-between px-3 py-2 hover:bg-hover"
              >
                <span>{language.label}</span>
                {selected && <Icon name="check" />}
              </li>
            );
          })}
        </ul>
      )}
    </div>
  );
}
