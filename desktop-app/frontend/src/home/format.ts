// Texts of the connection card: server label, endpoint address, elapsed time and transfer rates.

import { findLocation } from "../shared/locations/list";

// "paris-3" at paris gives "FR Paris #3"; "ams_012" outside the list gives "Ams #12".
export function serverLabel(location: string, server: string, cityName: (english: string) => string): string {
  const match = /^(.*?)[_-](\d+)$/.exec(server);
  const base = match ? match[1] : server;
  const number = `#${match ? Number(match[2]) : 1}`;
  const place = findLocation(location) ?? findLocation(base);
  if (place) return [place.code, cityName(place.city), number].filter((part) => part !== "").join(" ");
  const words = base
    .split(/[_-]/)
    .filter((piece) => piece !== "")
    .map((piece) => piece[0].toUpperCase() + piece.slice(1));
  return [...words, number].join(" ");
}

// The address without its port and without brackets around an IPv6 address.
export function endpointAddress(endpoint: string): string {
  const colon = endpoint.lastIndexOf(":");
  const host = colon > 0 ? endpoint.slice(0, colon) : endpoint;
  return host.startsWith("[") && host.endsWith("]") ? host.slice(1, -1) : host;
}

export function elapsedText(nowSeconds: number, connectedAt: number): string {
  const total = Math.max(0, Math.floor(nowSeconds - connectedAt));
  const two = (n: number) => String(n).padStart(2, "0");
  return `${two(Math.floor(total / 3600))}:${two(Math.floor((total % 3600) / 60))}:${two(total % 60)}`;
}

const units = ["KB", "MB", "GB", "TB"];

// Bytes per second as "N B", or scaled by 1,024 up to TB with two decimals below 10, one from 10.
export function byteText(bytesPerSecond: number): string {
  const bytes = Math.round(bytesPerSecond);
  if (bytes < 1024) return `${bytes} B`;
  let value = bytes / 1024;
  let unit = 0;
  while (value >= 1024 && unit < units.length - 1) {
    value /= 1024;
    unit++;
  }
  return `${value.toFixed(value < 10 ? 2 : 1)} ${units[unit]}`;
}

export interface Sample {
  rx: number;
  tx: number;
  at: number; // milliseconds
}

// The rate between two samples; 0 when the count went down or no time passed.
export function rateBetween(previous: Sample, current: Sample): { rx: number; tx: number } {
  const seconds = (current.at - previous.at) / 1000;
  const rate = (before: number, now: number) => (seconds > 0 && now >= before ? (now - before) / seconds : 0);
  return { rx: rate(previous.rx, current.rx), tx: rate(previous.tx, current.tx) };
}
