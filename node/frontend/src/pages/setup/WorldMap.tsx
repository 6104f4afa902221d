import { useEffect, useRef, type MouseEvent } from "react";
import { MAP_HEIGHT, MAP_WIDTH, markerAt, positionAt } from "./model";

/** A plain latitude/longitude grid with the chosen point marked; a click picks a point. */
export function WorldMap({
  latitude,
  longitude,
  onPick,
}: {
  latitude: number;
  longitude: number;
  onPick(position: { latitude: number; longitude: number }): void;
}) {
  const canvas = useRef<HTMLCanvasElement>(null);

  useEffect(() => {
    const ctx = canvas.current?.getContext("2d");
    if (!ctx) return;
    ctx.fillStyle = "#0A0F1E";
    ctx.fillRect(0, 0, MAP_WIDTH, MAP_HEIGHT);

    ctx.strokeStyle = "#1F2937";
    ctx.lineWidth = 1;
    ctx.beginPath();
    for (let i = 0; i <= 4; i++) {
      const x = (i * MAP_WIDTH) / 4;
      const y = (i * MAP_HEIGHT) / 4;
      ctx.moveTo(x, 0);
      ctx.lineTo(x, MAP_HEIGHT);
      ctx.moveTo(0, y);
      ctx.lineTo(MAP_WIDTH, y);
    }
    ctx.stroke();

    const { x, y } = markerAt(latitude, longitude);
    ctx.strokeStyle = "#F59E0B";
    ctx.lineWidth = 2;
    ctx.beginPath();
    ctx.arc(x, y, 6, 0, 2 * Math.PI);
    ctx.moveTo(x - 10, y);
    ctx.lineTo(x + 10, y);
    ctx.moveTo(x, y - 10);
    ctx.lineTo(x, y + 10);
    ctx.stroke();
  }, [latitude, longitude]);

  const pick = (e: MouseEvent<HTMLCanvasElement>) => {
    const r = e.currentTarget.getBoundingClientRect();
    if (r.width <= 0 || r.height <= 0) return;
    onPick(positionAt(e.clientX - r.left, e.clientY - r.top, r.width, r.height));
  };

  return (
    <canvas
      ref={canvas}
      width={MAP_WIDTH}
      height={MAP_HEIGHT}
      onClick={pick}
      aria-label="Map: click to place the node"
      className="h-auto w-full max-w-[300px] cursor-crosshair rounded-sm border border-border"
    />
  );
}
