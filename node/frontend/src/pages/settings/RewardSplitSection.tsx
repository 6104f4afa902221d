import { useEffect, useState } from "react";
import { Copy, Trash2 } from "lucide-react";
import { errorText } from "../../lib/friendlyError";
import { useNodeSplit } from "../../state/useNodeSplit";
import { Caption, LabelledInput, Message, SettingsSection, SmallButton, SmallInput } from "./parts";

export const LABEL_LIMIT = 64;
const DEFAULT_LABEL = "Host";

/** The typed share, held to 1..99; what cannot be read counts as 1. */
export function clampPct(text: string): number {
  const n = parseInt(text, 10);
  if (!Number.isFinite(n)) return 1;
  return Math.min(99, Math.max(1, n));
}

/** The recipient must look like an address before the split can be saved. */
export function canSave(pct: number, email: string): boolean {
  const trimmed = email.trim();
  return pct >= 1 && pct <= 99 && trimmed.includes("@") && trimmed.length >= 5;
}

interface Form {
  pct: number;
  email: string;
  label: string;
}

const NEW_FORM: Form = { pct: 50, email: "", label: "" };

/**
 * `nodeId`: this node's id at the service; null when the service has said
 * the account has no such node, undefined while that is not known yet.
 */
export function RewardSplitSection({ nodeId }: { nodeId: string | null | undefined }) {
  const svc = useNodeSplit(nodeId ?? null);
  const [editing, setEditing] = useState(false);
  const [form, setForm] = useState<Form>(NEW_FORM);
  const [confirming, setConfirming] = useState(false);
  // While a change is out or not yet seen made, a second one would race it
  // at the service (a removal, then the old split saved back): none is offered.
  const locked = svc.loading || svc.writePending;

  // A form or a confirmation belongs to the node it was opened for.
  useEffect(() => {
    setEditing(false);
    setConfirming(false);
  }, [nodeId]);

  const save = async () => {
    try {
      await svc.saveSplit(form.pct, form.email, form.label.trim() || DEFAULT_LABEL);
      setEditing(false);
    } catch (e) {
      console.error("Save failed:", errorText(e));
    }
  };

  const remove = async () => {
    try {
      await svc.removeSplit();
      setConfirming(false);
    } catch (e) {
      console.error("Remove failed:", errorText(e));
    }
  };

  let body;
  if (nodeId === undefined) {
    body = <p className="text-[11px] text-text-muted">Loading split...</p>;
  } else if (!nodeId) {
    body = <p className="text-[11px] text-text-muted">No node registered.</p>;
  } else if (editing) {
    body = (
      <>
        <div>
          <Caption htmlFor="split-pct">Allocation % (1–99)</Caption>
          <div className="mt-1 flex items-center gap-3">
            <input
              type="range"
              min={1}
              max={99}
              step={1}
              aria-label="Allocation slider"
              value={form.pct}
              onChange={(e) => setForm((f) => ({ ...f, pct: Number(e.target.value) }))}
              className="h-1 flex-1 cursor-pointer accent-amber"
            />
            <div className="w-16 shrink-0">
              <SmallInput
                id="split-pct"
                type="number"
                min={1}
                max={99}
                className="text-right font-mono"
                value={form.pct}
                onChange={(e) => setForm((f) => ({ ...f, pct: clampPct(e.target.value) }))}
              />
            </div>
          </div>
        </div>
        <LabelledInput
          id="split-email"
          label="Recipient Email"
          type="email"
          placeholder="host@example.com"
          value={form.email}
          onChange={(e) => setForm((f) => ({ ...f, email: e.target.value }))}
        />
        <LabelledInput
          id="split-label"
          label="Label (optional, ≤64 chars)"
          placeholder="e.g., Host Name"
          value={form.label}
          onChange={(e) => setForm((f) => ({ ...f, label: e.target.value.slice(0, LABEL_LIMIT) }))}
        />
        {svc.error && <Message>{svc.error}</Message>}
        <div className="flex gap-2">
          <SmallButton tone="primary" className="flex-1" disabled={locked || !canSave(form.pct, form.email)} onClick={save}>
            Save
          </SmallButton>
          <SmallButton className="flex-1" onClick={() => setEditing(false)}>
            Cancel
          </SmallButton>
        </div>
      </>
    );
  } else if (!svc.known) {
    // Until the service has said, no claim about where the rewards go, and
    // no new split offered: it would replace one the owner cannot see.
    body = svc.error ? (
      <div className="flex items-center justify-between gap-3">
        <Message>{svc.error}</Message>
        <SmallButton className="shrink-0" disabled={svc.loading} onClick={() => void svc.refresh()}>
          Try again
        </SmallButton>
      </div>
    ) : (
      <p className="text-[11px] text-text-muted">Loading split...</p>
    );
  } else if (!svc.split) {
    body = (
      <div className="flex items-center justify-between gap-3">
        <p className="text-[11px] text-text-muted">All rewards go to you.</p>
        <SmallButton
          disabled={locked}
          onClick={() => {
            setForm(NEW_FORM);
            setEditing(true);
          }}
        >
          Configure
        </SmallButton>
      </div>
    );
  } else {
    const { split_pct: pct, recipient_email: email, label, recipient_linked: linked } = svc.split;
    body = (
      <>
        <div className="flex h-3 w-full overflow-hidden rounded-[2px]" data-testid="split-bar">
          <div className="h-full bg-amber" style={{ width: `${100 - pct}%` }} />
          <div className="h-full bg-cyan" style={{ width: `${pct}%` }} />
        </div>
        <div className="flex justify-between text-[11px]">
          <span className="text-amber">You: {100 - pct}%</span>
          <span className="text-cyan">
            {label || DEFAULT_LABEL}: {pct}%
          </span>
        </div>
        <div className="flex items-center gap-1.5">
          <div className="min-w-0 flex-1 truncate rounded-[3px] border border-border bg-surface-dark px-2 py-1.5 font-mono text-[11px] text-text">
            {email || "--"}
          </div>
          <SmallButton
            icon
            title="Copy email"
            aria-label="Copy email"
            onClick={() => {
              navigator.clipboard?.writeText(email ?? "").catch(() => {});
            }}
          >
            <Copy size={12} />
          </SmallButton>
        </div>
        {linked === false && (
          <p className="text-[10px] text-text-muted">
            Host hasn't joined Zilvane yet — rewards stay 100% yours until they sign up with this email.
          </p>
        )}
        <div className="flex gap-2">
          <SmallButton
            className="flex-1"
            disabled={locked}
            onClick={() => {
              setForm({ pct, email: email ?? "", label: label ?? "" });
              setEditing(true);
            }}
          >
            Edit
          </SmallButton>
          {confirming ? (
            <SmallButton tone="danger" className="flex-1" disabled={locked} onClick={remove}>
              Confirm remove
            </SmallButton>
          ) : (
            <SmallButton
              tone="danger"
              icon
              title="Remove split"
              aria-label="Remove split"
              disabled={locked}
              onClick={() => setConfirming(true)}
            >
              <Trash2 size={12} />
            </SmallButton>
          )}
        </div>
      </>
    );
  }

  return (
    <SettingsSection title="Reward Split">
      {svc.unconfirmed && <Message>{svc.unconfirmed}</Message>}
      {body}
    </SettingsSection>
  );
}
