// Flag pictures (4:3) of the countries in the location list. Small ones are inlined by the build;
// Spain's is large enough to stay a file of its own.

import ae from "flag-icons/flags/4x3/ae.svg";
import au from "flag-icons/flags/4x3/au.svg";
import ca from "flag-icons/flags/4x3/ca.svg";
import ch from "flag-icons/flags/4x3/ch.svg";
import de from "flag-icons/flags/4x3/de.svg";
import es from "flag-icons/flags/4x3/es.svg";
import fr from "flag-icons/flags/4x3/fr.svg";
import gb from "flag-icons/flags/4x3/gb.svg";
import hk from "flag-icons/flags/4x3/hk.svg";
import ie from "flag-icons/flags/4x3/ie.svg";
import india from "flag-icons/flags/4x3/in.svg";
import it from "flag-icons/flags/4x3/it.svg";
import jp from "flag-icons/flags/4x3/jp.svg";
import nl from "flag-icons/flags/4x3/nl.svg";
import sg from "flag-icons/flags/4x3/sg.svg";
import us from "flag-icons/flags/4x3/us.svg";
import { findLocation } from "./list";

const flags: Record<string, string> = { ae, au, ca, ch, de, es, fr, gb, hk, ie, in: india, it, jp, nl, sg, us };

export function flagOf(location: string | null | undefined): string | undefined {
  const flag = findLocation(location)?.flag;
  return flag ? flags[flag] : undefined;
}

// A round (or, with `shape` "rect", rectangular) flag; an empty circle for a place without one.
export function Flag({ location, size, width, shape = "round" }: { location: string | null | undefined; size: number; width?: number; shape?: "round" | "rect" }) {
  const source = flagOf(location);
  const w = width ?? size;
  const className = `shrink-0 object-cover ${shape === "round" ? "rounded-full" : "rounded-sm"}`;
  if (!source) return <span aria-hidden="true" className={`${className} inline-block bg-line`} style={{ width: w, height: size }} />;
  return <img src={source} alt="" aria-hidden="true" draggable={false} className={className} style={{ width: w, height: size }} />;
}
