import { useState } from "react";
import { useTranslation } from "react-i18next";
import type { Banner } from "./control";

function BannerBox({ banner }: { banner: Banner }) {
  const { t } = useTranslation("dashboard");
  const [open, setOpen] = useState(false);
  return (
    <div
      role="status"
      data-banner={banner.key}
      onClick={banner.onClick}
      className="rounded-xl border border-amber-500/40 bg-amber-100/90 px-4 py-3 text-sm text-amber-900 dark:bg-amber-950/90 dark:text-amber-100"
    >
      <span data-banner-text>{banner.text}</span>
      {banner.detail !== undefined && (
        <>
          {" "}
          <button
            type="button"
            className="qv-link font-semibold underline"
            onClick={(event) => {
              event.stopPropagation();
              setOpen((value) => !value);
            }}
          >
            {open ? t("hideDetails") : t("details")}
          </button>
          {open && (
            <pre data-banner-detail className="mt-2 font-mono text-xs break-words whitespace-pre-wrap select-text">
              {banner.detail}
            </pre>
          )}
        </>
      )}
      {banner.action && (
        <button
          type="button"
          data-banner-action
          className="qv-press mt-2 block rounded-lg border border-amber-700/40 px-3 py-1 font-semibold"
          onClick={(event) => {
            event.stopPropagation();
            banner.action!.run();
          }}
        >
          {banner.action.label}
        </button>
      )}
    </div>
  );
}

export function Banners({ banners }: { banners: Banner[] }) {
  if (banners.length === 0) return null;
  return (
    <div className="flex w-full flex-col gap-2">
      {banners.map((banner) => (
        <BannerBox key={banner.key} banner={banner} />
      ))}
    </div>
  );
}
