// Cleaning of the rules typed into the split-tunnelling editor: a domain name, or an address
// with an optional prefix length. Each gives the text to store, or null when it is refused.

const innerLabel = /^[a-z0-9](?:[a-z0-9-]{0,61}[a-z0-9])?$/;
const lastLabel = /^[a-z][a-z0-9-]{0,62}$/;

export function cleanDomain(input: string): string | null {
  let name = input.trim().toLowerCase();
  name = name.replace(/^[a-z]+:\/\//, "");
  const cut = name.search(/[/?#]/);
  if (cut >= 0) name = name.slice(0, cut);
  if (name.startsWith("*.")) name = name.slice(2);
  if (name.endsWith(".")) name = name.slice(0, -1);
  if (name.length > 253) return null;
  const labels = name.split(".");
  if (labels.length < 2) return null;
  const last = labels.pop()!;
  return labels.every((label) => innerLabel.test(label)) && lastLabel.test(last) ? name : null;
}

function isIpv4(address: string): boolean {
  const parts = address.split(".");
  return parts.length === 4 && parts.every((part) => /^\d{1,3}$/.test(part) && Number(part) <= 255);
}

function isIpv6(address: string): boolean {
  if (!/^[0-9a-f:]+$/.test(address) || !address.includes(":")) return false;
  const halves = address.split("::");
  if (halves.length > 2) return false;
  const groups = halves.flatMap((half) => (half === "" ? [] : half.split(":")));
  if (!groups.every((group) => /^[0-9a-f]{1,4}$/.test(group))) return false;
  return halves.length === 2 ? groups.length <= 7 : groups.length === 8;
}

export function cleanAddress(input: string): string | null {
  const parts = input.trim().toLowerCase().split("/");
  if (parts.length > 2) return null;
  const [address, prefix] = parts;
  if (address === "") return null;
  const family = isIpv4(address) ? 32 : isIpv6(address) ? 128 : 0;
  if (family === 0) return null;
  if (prefix === undefined) return address;
  if (!/^\d{1,3}$/.test(prefix) || Number(prefix) > family) return null;
  return `${address}/${Number(prefix)}`;
}
