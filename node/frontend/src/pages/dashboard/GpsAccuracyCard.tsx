import type { ReactNode } from "react";
import { CartesianGrid, Line, LineChart, ReferenceLine, Tooltip, XAxis, YAxis, type TooltipContentProps } from "recharts";
import { Card, CardLabel } from "../../components/Card";
import { StatusDot } from "../../components/StatusDot";
import { fixed, MISSING } from "../../lib/format";
import type { GpsStatusResponse } from "../../lib/types";
import { chartPoints, coordinateText, errorEstimateText, fixLook, type ChartPoint } from "./gps";

const GRID = "#1F2937";
const TICK = { fontSize: 9, fill: "#9CA3AF" };
const LAT_ERROR = "#06B6D4";

function ChartTooltip({ active, payload }: TooltipContentProps) {
  const point = payload?.[0]?.payload as ChartPoint | undefined;
  if (!active || !point) return null;
  return (
    <div className="rounded-sm border border-border bg-bg-card px-2 py-1.5 text-[10px] leading-relaxed">
      <div className="text-text-muted">{point.time}</div>
      {Number.isFinite(point.hdop) && <div className="text-text">HDOP : {point.hdop.toFixed(1)}</div>}
      {point.latErr != null && <div style={{ color: LAT_ERROR }}>Lat Error : {point.latErr.toFixed(3)}m</div>}
    </div>
  );
}

function AccuracyChart({ points, color }: { points: ChartPoint[]; color: string }) {
  const withLatErr = points.some((p) => p.latErr != null);
  return (
    <LineChart
      responsive
      width="100%"
      height="100%"
      data={points}
      margin={{ top: 5, right: 5, bottom: 5, left: -10 }}
      accessibilityLayer={false}
    >
      <CartesianGrid stroke={GRID} strokeDasharray="3 3" />
      <XAxis dataKey="time" tick={TICK} interval="preserveStartEnd" stroke={GRID} tickLine={false} />
      <YAxis domain={[0, "auto"]} tick={TICK} stroke={GRID} tickLine={false} />
      <ReferenceLine y={1} stroke="#10B981" strokeOpacity={0.5} strokeDasharray="3 3" />
      <Tooltip content={ChartTooltip} cursor={{ stroke: GRID }} isAnimationActive={false} />
      <Line
        type="monotone"
        dataKey="hdop"
        name="HDOP"
        stroke={color}
        strokeWidth={1.5}
        dot={false}
        isAnimationActive={false}
      />
      {withLatErr && (
        <Line
          type="monotone"
          dataKey="latErr"
          name="Lat Error"
          stroke={LAT_ERROR}
          strokeWidth={1}
          strokeDasharray="4 2"
          dot={false}
          connectNulls={false}
          isAnimationActive={false}
        />
      )}
    </LineChart>
  );
}

function Figure({ label, children }: { label: string; children: ReactNode }) {
  return (
    <div>
      <CardLabel className="block text-[9px]">{label}</CardLabel>
      <div className="mt-0.5 font-mono text-[12px] text-text">{children}</div>
    </div>
  );
}

/** The GNSS receiver's fix and how its accuracy has moved lately. */
export function GpsAccuracyCard({ gps }: { gps: GpsStatusResponse }) {
  if (gps.detected !== true) {
    return (
      <Card label="GPS Accuracy">
        <p className="px-3 py-4 text-[12px] text-text-muted">
          No GPS receiver detected. Connect a USB GPS to see real-time accuracy data.
        </p>
      </Card>
    );
  }

  const fix = fixLook(gps.fix_quality);
  const points = chartPoints(gps.accuracy_history);
  const showError = gps.lat_error_m != null || gps.lon_error_m != null;
  return (
    <Card label="GPS Accuracy">
      <div className="flex">
        <div className="h-[160px] min-w-0 flex-1 p-2" data-testid="accuracy-chart">
          {points.length > 1 ? (
            <AccuracyChart points={points} color={fix.color} />
          ) : (
            <div className="flex h-full items-center justify-center text-[11px] text-text-dim">
              Collecting accuracy data...
            </div>
          )}
        </div>
        <div className="flex w-[180px] shrink-0 flex-col gap-2.5 border-l border-border px-3 py-2.5">
          <Figure label="Fix">
            <span className="flex items-center gap-1.5 font-sans font-semibold" style={{ color: fix.color }}>
              <StatusDot size={6} color={fix.color} dim={gps.fix_quality === 0} />
              {fix.name}
            </span>
          </Figure>
          <div className="flex gap-6">
            <Figure label="Sats">{gps.satellites ? gps.satellites : MISSING}</Figure>
            <Figure label="HDOP">{fixed(gps.hdop, 1)}</Figure>
          </div>
          <Figure label="Position">
            <span className="block text-[11px]">{coordinateText(gps.latitude, "N", "S")}</span>
            <span className="block text-[11px]">{coordinateText(gps.longitude, "E", "W")}</span>
          </Figure>
          {gps.altitude_m != null && <Figure label="Alt">{fixed(gps.altitude_m, 1)}m</Figure>}
          {showError && (
            <Figure label="Error">
              <span className="text-[11px] text-cyan">{errorEstimateText(gps.lat_error_m, gps.lon_error_m)}</span>
            </Figure>
          )}
          <p className="mt-auto truncate text-[10px] text-text-dim">{gps.device_name || gps.port || "GPS"}</p>
        </div>
      </div>
    </Card>
  );
}
