import { useCallback, useEffect, useMemo, useRef, useState } from "react";
import { useTranslation } from "react-i18next";
import { app } from "../bridge/commands";
import { errorText } from "../bridge/readers";
import { placeName } from "../i18n/store";
import { Icon } from "../icons/Icon";
import { usePopupRoom } from "../usePopupRoom";
import { Flag } from "./flags";
import { findLocation, isLocationId } from "./list";
import { pickerSections, type Section } from "./search";
import { pushRecent, readFavorites, readRecent, toggleFavorite, writeFavorites, writeRecent } from "./stored";
import { platform } from "../platform";
import { useOutsidePress } from "../useOutsidePress";

export interface LocationPickerProps {
  location: string;
  // The tunnel's location while connecting, connected or reconnecting; none on the settings screen.
  connected?: string | null;
  // Whether the tunnel to `connected` is up (not still connecting or reconnecting).
  tunnelUp?: boolean;
  disabled?: boolean;
  onPick: (location: string) => void;
}

function tellMenu(favorites: string[], recent: string[]): void {
  if (!platform.macos) return;
  app.menuLocations(favorites, recent).catch((failure) => console.warn("menu locations:", errorText(failure)));
}

// A button with the location shown that opens a searchable list of favourites, recent
// locations and every location by continent.
export function LocationPicker({ location, connected = null, tunnelUp = false, disabled = false, onPick }: LocationPickerProps) {
  const { t, i18n } = useTranslation("dashboard");
  const name = (group: "cities" | "countries" | "continents", english: string) => placeName(group, english, i18n);
  const [favorites, setFavorites] = useState(readFavorites);
  const [recent, setRecent] = useState(readRecent);
  const [open, setOpen] = useState(false);
  const [search, setSearch] = useState("");
  const [highlight, setHighlight] = useState(0);
  const root = useRef<HTMLDivElement>(null);
  // The list's 420 px and the search field over it.
  const room = usePopupRoom(root, open, 466);
  const list = useRef<HTMLDivElement>(null);

  // The menu bar hears the lists once when the picker is created, then at every change.
  useEffect(() => tellMenu(favorites, recent), []);

  // A connected location that changes to a location of the list becomes the newest recent entry.
  const lastConnected = useRef(connected);
  useEffect(() => {
    if (connected === lastConnected.current) return;
    lastConnected.current = connected;
    if (!isLocationId(connected)) return;
    const next = pushRecent(recent, connected);
    setRecent(next);
    writeRecent(next);
    tellMenu(favorites, next);
  }, [connected]);

  useOutsidePress(root, open, useCallback(() => setOpen(false), []));

  const sections = useMemo(() => pickerSections(search, favorites, recent, name), [search, favorites, recent, i18n.resolvedLanguage]);
  const rows = sections.flatMap((section) => section.rows);

  useEffect(() => {
    list.current?.querySelector(`[data-row="${highlight}"]`)?.scrollIntoView({ block: "nearest" });
  }, [highlight]);

  const toggle = () => {
    if (disabled) return;
    setOpen((value) => !value);
    setSearch("");
    setHighlight(0);
  };
  const pick = (id: string) => {
    setOpen(false);
    onPick(id);
  };
  const star = (id: string) => {
    const next = toggleFavorite(favorites, id);
    setFavorites(next);
    writeFavorites(next);
    tellMenu(next, recent);
  };
  const onKey = (event: React.KeyboardEvent) => {
    if (event.key === "ArrowDown" || event.key === "ArrowUp") {
      event.preventDefault();
      const step = event.key === "ArrowDown" ? 1 : -1;
      setHighlight((row) => Math.max(0, Math.min(rows.length - 1, row + step)));
    } else if (event.key === "Enter") {
      event.preventDefault();
      if (rows[highlight]) pick(rows[highlight].id);
    } else if (event.key === "Escape") {
      event.preventDefault();
      setOpen(false);
    }
  };

  const shown = connected ?? location;
  const place = findLocation(shown);
  const caption = connected && tunnelUp ? t("connectedTo") : place ? name("countries", place.country) : "";
  const sectionTitle = (section: Section) => {
    const title = section.title;
    if (!title) return null;
    return title.kind === "continent" ? name("continents", title.name) : t(title.kind);
  };

  let number = 0;
  return (
    <div ref={root} className="relative min-w-0 flex-1" data-location-picker>
      <button
        type="button"
        disabled={disabled}
        aria-expanded={open}
        aria-haspopup="listbox"
        data-picker-button={shown}
        onClick={toggle}
        className="qv-press flex h-16 w-full items-center gap-3 rounded-2xl border border-line bg-chrome px-3 text-left disabled:opacity-60"
      >
        <Flag location={shown} size={40} />
        <span className="min-w-0 flex-1">
          <span data-picker-caption className="block truncate text-[11px] font-semibold tracking-wide text-faint uppercase">
            {caption}
          </span>
          <span className="block truncate text-base font-semibold">{place ? name("cities", place.city) : shown}</span>
        </span>
        {!disabled && <Icon name="chevronDown" size={18} className={`text-faint transition-transform ${open ? "rotate-180" : ""}`} />}
      </button>
      {open && (
        <div
          className={`absolute right-0 left-0 z-30 flex flex-col overflow-hidden rounded-2xl border border-line bg-menu shadow-2xl ${room.up ? "bottom-full mb-2" : "top-full mt-2"}`}
          style={{ maxHeight: room.height }}
          onKeyDown={onKey}
        >
          <div className="flex items-center gap-2 border-b border-line px-3 py-2">
            <Icon name="magnifier" size={16} className="text-faint" />
            <input
              autoFocus
              value={search}
              placeholder={t("searchLocations")}
              aria-label={t("searchLocations")}
              onChange={(event) => {
                setSearch(event.target.value);
                setHighlight(0);
              }}
              className="min-w-0 flex-1 bg-transparent text-sm outline-none"
            />
          </div>
          <div ref={list} role="listbox" className="min-h-0 flex-1 overflow-y-auto">
            {rows.length === 0 && <p className="px-4 py-6 text-center text-sm text-faint">{t("noLocationFound")}</p>}
            {sections.map((section, index) => (
              <div key={index} data-section={section.title ? (section.title.kind === "continent" ? section.title.name : section.title.kind) : "results"}>
                {section.title && (
                  <div className="sticky top-0 z-10 bg-menu px-4 pt-3 pb-1 text-[11px] font-semibold tracking-wide text-faint uppercase">{sectionTitle(section)}</div>
                )}
                {section.rows.map((row) => {
                  const rowNumber = number++;
                  const favorite = favorites.includes(row.id);
                  const isShown = row.id === shown;
                  return (
                    <div
                      key={rowNumber}
                      role="option"
                      aria-selected={isShown}
                      data-row={rowNumber}
                      data-location={row.id}
                      data-highlighted={rowNumber === highlight}
                      onMouseEnter={() => setHighlight(rowNumber)}
                      onClick={() => pick(row.id)}
                      className={`group flex cursor-pointer items-center gap-3 px-4 py-2 ${
                        rowNumber === highlight ? "bg-hover" : isShown ? "bg-selected" : ""
                      }`}
                    >
                      <Flag location={row.id} size={28} />
                      <span className="min-w-0 flex-1">
                        <span className="block truncate text-sm font-medium">{name("cities", row.city)}</span>
                        <span className="block truncate text-xs text-faint">{name("countries", row.country)}</span>
                      </span>
                      {row.id === connected ? (
                        <span data-connected-dot title={t("connected")} className="size-2.5 rounded-full bg-vpn-connected" />
                      ) : (
                        isShown && <Icon name="check" size={16} className="text-primary-500" />
                      )}
                      <button
                        type="button"
                        data-star={favorite ? "on" : "off"}
                        title={favorite ? t("removeFavorite") : t("addFavorite")}
                        aria-label={favorite ? t("removeFavorite") : t("addFavorite")}
                        onClick={(event) => {
                          event.stopPropagation();
                          star(row.id);
                        }}
                        className={`text-amber-400 ${favorite ? "" : "opacity-0 group-hover:opacity-100"}`}
                      >
                        <svg width="16" height="16" viewBox="0 0 24 24" fill={favorite ? "currentColor" : "none"} stroke="currentColor" strokeWidth="2" aria-hidden="true">
                          <path d="m12 2 3.1 6.3 6.9 1-5 4.9 1.2 6.8-6.2-3.2-6.2 3.2L7 14.2 2 9.3l6.9-1L12 2Z" />
                        </svg>
                      </button>
                    </div>
                  );
                })}
              </div>
            ))}
          </div>
        </div>
      )}
    </div>
  );
}
