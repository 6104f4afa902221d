// Names of the GGA fix qualities, as the screens show them.
const FIX_LABELS: Readonly<Record<number, string>> = {
  0: "No Fix",
  1: "GPS",
  2: "DGPS",
  3: "PPS",
  4: "RTK Fixed",
  5: "RTK Float",
};

export function fixLabel(quality: number): string {
  return FIX_LABELS[quality] ?? "Unknown";
}
