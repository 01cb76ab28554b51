import type { ReactNode } from "react";
import type { SafariRowsState } from "../setup/SystemSetup";

// The Safari protection's share of the settings page, filled by the Safari protection screen:
// the state behind the System setup section's Safari rows, the guide those rows open, and the
// section shown between the Connection and App sections. Nothing shows until it is filled.
export interface SafariPlace {
  rows: SafariRowsState | null;
  guide?: (close: () => void) => ReactNode;
  section: ReactNode;
}

export function useSafariPlace(): SafariPlace {
  return { rows: null, section: null };
}
