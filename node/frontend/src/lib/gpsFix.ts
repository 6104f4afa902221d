// The NMEA GGA fix qualities the daemon passes on, with the name the screens
// show for each and the colour the accuracy card gives it.

export interface FixLook {
  name: string;
  color: string;
}

const FIXES: Readonly<Record<number, FixLook>> = {
  0: { name: "No Fix", color: "#9CA3AF" },
  1: { name: "GPS", color: "#F59E0B" },
  2: { name: "DGPS", color: "#F59E0B" },
  3: { name: "PPS", color: "#9CA3AF" },
  4: { name: "RTK Fixed", color: "#10B981" },
  5: { name: "RTK Float", color: "#06B6D4" },
};

export function fixLook(quality: number | null | undefined): FixLook {
  return (typeof quality === "number" && FIXES[quality]) || { name: "Unknown", color: "#9CA3AF" };
}

export function fixLabel(quality: number): string {
  return fixLook(quality).name;
}
