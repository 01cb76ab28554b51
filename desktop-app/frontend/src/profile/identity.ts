// The profile's display name and avatar letter.

export function displayName(fullName: string | undefined | null): string | null {
  const trimmed = typeof fullName === "string" ? fullName.trim() : "";
  return trimmed === "" ? null : trimmed;
}

export function avatarLetter(fullName: string | undefined | null, email: string): string {
  const source = displayName(fullName) ?? email.trim();
  const first = [...source][0];
  return first ? first.toUpperCase() : "?";
}
