// The building blocks of the settings screen: a titled card per section, a
// switch row, and the small pieces the sections share.
import type { ButtonHTMLAttributes, InputHTMLAttributes, ReactNode, Ref } from "react";

export function SettingsSection({
  title,
  children,
  ref,
}: {
  title: string;
  children: ReactNode;
  ref?: Ref<HTMLElement>;
}) {
  return (
    <section ref={ref} aria-label={title} className="rounded-[3px] border border-border bg-bg-card">
      <h2 className="border-b border-border px-3 py-2 text-[9px] font-semibold tracking-[0.12em] text-text-muted uppercase">
        {title}
      </h2>
      <div className="flex flex-col gap-2 p-3">{children}</div>
    </section>
  );
}

export interface SettingsToggleProps {
  checked: boolean;
  onChange(next: boolean): void;
  label: string;
  hint?: string;
  disabled?: boolean;
}

/** A labelled switch; it keeps no state of its own. */
export function SettingsToggle({ checked, onChange, label, hint, disabled = false }: SettingsToggleProps) {
  return (
    <div className={`flex items-center justify-between gap-4 ${disabled ? "cursor-not-allowed opacity-50" : ""}`}>
      <div className="min-w-0">
        <div className="text-[11px] text-text">{label}</div>
        {hint && <div className="mt-0.5 text-[9px] text-text-dim">{hint}</div>}
      </div>
      <button
        type="button"
        role="switch"
        aria-checked={checked}
        aria-label={label}
        disabled={disabled}
        onClick={() => {
          if (!disabled) onChange(!checked);
        }}
        className={`relative h-[18px] w-8 shrink-0 rounded-full transition-colors disabled:cursor-not-allowed ${
          checked ? "bg-amber" : "bg-border"
        }`}
      >
        <span
          aria-hidden="true"
          className={`absolute top-[3px] h-3 w-3 rounded-full bg-white transition-[left] ${checked ? "left-[17px]" : "left-[3px]"}`}
        />
      </button>
    </div>
  );
}

/** A small upper-case caption above a value or a field. */
export function Caption({ children, htmlFor }: { children: ReactNode; htmlFor?: string }) {
  const className = "block text-[9px] font-semibold tracking-[0.1em] text-text-muted uppercase";
  return htmlFor ? (
    <label htmlFor={htmlFor} className={className}>
      {children}
    </label>
  ) : (
    <div className={className}>{children}</div>
  );
}

/** A read-only value under its caption. */
export function Value({ label, children, mono = false }: { label: string; children: ReactNode; mono?: boolean }) {
  return (
    <div className="min-w-0">
      <Caption>{label}</Caption>
      <div className={`mt-1 truncate text-[12px] text-text ${mono ? "font-mono" : ""}`}>{children}</div>
    </div>
  );
}

export function Rule() {
  return <hr className="my-1 border-border" />;
}

/** A line of feedback under a section's content. */
export function Message({ ok = false, children }: { ok?: boolean; children: ReactNode }) {
  return (
    <p role={ok ? "status" : "alert"} className={`text-[11px] break-words ${ok ? "text-success" : "text-error"}`}>
      {children}
    </p>
  );
}

type Tone = "primary" | "secondary" | "danger";

const TONES: Record<Tone, string> = {
  primary: "bg-amber text-navy hover:bg-amber-light disabled:hover:bg-amber",
  secondary: "border border-border text-text-muted hover:border-text-dim hover:text-text",
  danger: "border border-error/40 bg-error/10 text-error hover:bg-error/20",
};

/** The sections' compact button; `icon` makes it a square around an icon alone. */
export function SmallButton({
  tone = "secondary",
  icon = false,
  className = "",
  ...rest
}: ButtonHTMLAttributes<HTMLButtonElement> & { tone?: Tone; icon?: boolean }) {
  return (
    <button
      type="button"
      className={`flex h-7 items-center justify-center gap-1.5 rounded-[3px] text-[11px] font-semibold transition-colors disabled:cursor-not-allowed disabled:opacity-50 ${
        icon ? "w-7 shrink-0" : "px-3"
      } ${TONES[tone]} ${className}`}
      {...rest}
    />
  );
}

/** The sections' compact text field. */
export function SmallInput({ className = "", ...rest }: InputHTMLAttributes<HTMLInputElement>) {
  return (
    <input
      className={`h-7 w-full rounded-[3px] border border-border bg-surface-dark px-2 text-[12px] text-text outline-none transition-colors placeholder:text-text-dim focus:border-amber disabled:opacity-50 ${className}`}
      {...rest}
    />
  );
}

/** A compact field under its caption; `className` places the pair, `inputClassName` styles the field. */
export function LabelledInput({
  id,
  label,
  className = "",
  inputClassName = "",
  ...input
}: InputHTMLAttributes<HTMLInputElement> & { id: string; label: string; inputClassName?: string }) {
  return (
    <div className={`min-w-0 ${className}`}>
      <Caption htmlFor={id}>{label}</Caption>
      <SmallInput id={id} className={`mt-1 ${inputClassName}`} {...input} />
    </div>
  );
}
