import { readFileSync } from "node:fs";
import { fileURLToPath } from "node:url";

// The permission table's command list, read from the file the app's table is generated from.
const path = fileURLToPath(new URL("../../../app-config/commands.txt", import.meta.url));

export interface CommandList {
  desktop: Set<string>;
  otherPlatforms: Set<string>;
}

export function readCommandList(text: string = readFileSync(path, "utf8")): CommandList {
  const list: CommandList = { desktop: new Set(), otherPlatforms: new Set() };
  let group: Set<string> | undefined;
  for (const raw of text.split("\n")) {
    const line = raw.trim();
    if (line === "" || line.startsWith("#")) continue;
    if (line === "[desktop]") group = list.desktop;
    else if (line === "[other-platforms]") group = list.otherPlatforms;
    else group?.add(line);
  }
  return list;
}

export const shellOperations = new Set([
  "shell:app_version",
  "shell:listen",
  "shell:unlisten",
  "shell:emit",
  "shell:emit_to",
  "shell:close",
  "shell:minimize",
  "shell:toggle_maximize",
  "shell:internal_toggle_maximize",
  "shell:start_dragging",
]);

export const notAllowed = (command: string) => `Command ${command} not allowed by ACL`;
export const notFound = (command: string) => `Command ${command} not found`;
