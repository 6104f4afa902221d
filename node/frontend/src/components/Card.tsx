import type { ReactNode } from "react";

/** The small spaced capitals that name a card or a figure. */
export function CardLabel({ children, className = "" }: { children: ReactNode; className?: string }) {
  return (
    <span className={`text-[10px] font-semibold tracking-[0.12em] text-text-muted uppercase ${className}`}>{children}</span>
  );
}

/**
 * A panel of the signed-in screens; `label` names it in its header (and to
 * assistive technology), `aside` sits at the header's right.
 */
export function Card({
  label,
  aside,
  children,
  className = "",
}: {
  label?: string;
  aside?: ReactNode;
  children: ReactNode;
  className?: string;
}) {
  return (
    <section aria-label={label} className={`min-w-0 rounded-md border border-border bg-bg-card ${className}`}>
      {label && (
        <div className="flex items-center justify-between gap-3 border-b border-border px-3 py-2">
          <CardLabel>{label}</CardLabel>
          {aside}
        </div>
      )}
      {children}
    </section>
  );
}
