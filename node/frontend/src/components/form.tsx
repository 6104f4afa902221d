// Form pieces shared by the sign-in screen and the setup wizard.
import { forwardRef, type ButtonHTMLAttributes, type InputHTMLAttributes, type ReactNode } from "react";
import { AlertCircle } from "lucide-react";

export function FieldLabel({ htmlFor, children }: { htmlFor?: string; children: ReactNode }) {
  return (
    <label htmlFor={htmlFor} className="mb-1.5 block text-[10px] font-semibold tracking-[0.12em] text-text-muted uppercase">
      {children}
    </label>
  );
}

interface TextInputProps extends InputHTMLAttributes<HTMLInputElement> {
  invalid?: boolean;
  mono?: boolean;
}

export const TextInput = forwardRef<HTMLInputElement, TextInputProps>(function TextInput(
  { invalid = false, mono = false, className = "", ...rest },
  ref,
) {
  return (
    <input
      ref={ref}
      aria-invalid={invalid || undefined}
      className={`h-9 w-full rounded-sm border bg-surface-dark px-3 text-[13px] text-text outline-none transition-colors placeholder:text-text-dim disabled:opacity-50 ${
        mono ? "font-mono" : ""
      } ${invalid ? "border-error" : "border-border focus:border-amber"} ${className}`}
      {...rest}
    />
  );
});

export function FieldMessage({ id, children }: { id?: string; children?: ReactNode }) {
  if (!children) return null;
  return (
    <p id={id} className="mt-1 text-[11px] text-error">
      {children}
    </p>
  );
}

/** A labelled input with its message below it; the message also marks the input. */
export function Field({
  id,
  label,
  message,
  ...input
}: TextInputProps & { id: string; label: string; message?: string }) {
  const messageId = `${id}-message`;
  return (
    <div>
      <FieldLabel htmlFor={id}>{label}</FieldLabel>
      <TextInput id={id} invalid={!!message} aria-describedby={message ? messageId : undefined} {...input} />
      <FieldMessage id={messageId}>{message}</FieldMessage>
    </div>
  );
}

/** A failure shown above a form or a summary. */
export function ErrorBox({ children, icon = false }: { children: ReactNode; icon?: boolean }) {
  return (
    <div
      role="alert"
      className="flex items-start gap-2 rounded-sm border border-error/30 bg-error/10 px-3 py-2 text-[12px] text-error"
    >
      {icon && <AlertCircle size={14} className="mt-px shrink-0" />}
      <div className="min-w-0 break-words">{children}</div>
    </div>
  );
}

export function PrimaryButton({
  className = "",
  ...rest
}: ButtonHTMLAttributes<HTMLButtonElement>) {
  return (
    <button
      type="button"
      className={`flex h-9 items-center justify-center gap-2 rounded-sm bg-amber px-4 text-[13px] font-semibold text-navy transition-colors hover:bg-amber-light disabled:cursor-not-allowed disabled:opacity-50 disabled:hover:bg-amber ${className}`}
      {...rest}
    />
  );
}

export function SecondaryButton({
  className = "",
  ...rest
}: ButtonHTMLAttributes<HTMLButtonElement>) {
  return (
    <button
      type="button"
      className={`flex h-9 items-center justify-center gap-2 rounded-sm border border-border bg-transparent px-4 text-[13px] font-semibold text-text-muted transition-colors hover:border-text-dim hover:text-text disabled:cursor-not-allowed disabled:opacity-50 ${className}`}
      {...rest}
    />
  );
}
