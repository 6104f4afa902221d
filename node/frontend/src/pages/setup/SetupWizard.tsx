import { Fragment, useCallback, useEffect, useState } from "react";
import { useNavigate } from "react-router-dom";
import { isSignedInKey } from "../../lib/backendAccess";
import { commands } from "../../lib/commands";
import { config_file_path } from "../../lib/configPath";
import { errorText } from "../../lib/friendlyError";
import { getServiceOrigin } from "../../lib/serviceOrigin";
import { settingsCommands } from "../../lib/settingsCommands";
import { useAlive } from "../../lib/useAlive";
import { initialFormData, STEP_COUNT, toSetupConfig, withCurrentConfig, type FormData } from "./model";
import { StepAccount, StepDevice, StepLaunch, StepNode, StepWelcome, type StepProps } from "./steps";

export const NOT_ON_SERVICE = "Your settings were saved locally, but the service could not be updated: ";

/**
 * Gives the service the node's name and position as the setup has just
 * written them. A registered node keeps its id through a setup, so the
 * daemon does not register it again; without this the service would keep
 * the name and position of the node's first registration. A node without
 * an id yet (or with a placeholder) takes them with its registration.
 * A failure leaves the saved file as it is and says so.
 */
export async function sendNodeToService(path: string): Promise<void> {
  try {
    const config = await commands.read_config(path);
    const id = config?.node?.id ?? "";
    const { url, key } = config?.api ?? { url: "", key: "" };
    if (!id || id.startsWith("placeholder-") || !url || !key) return;
    const { latitude, longitude, altitude_m } = config.node.location;
    await settingsCommands.update_node(url, key, id, { label: config.node.label, latitude, longitude, altitude_m });
  } catch (e) {
    throw new Error(NOT_ON_SERVICE + (errorText(e) || String(e)));
  }
}

function StepIndicator({ current }: { current: number }) {
  return (
    <ol aria-label={`Step ${current} of ${STEP_COUNT}`} className="flex items-center justify-center py-4">
      {Array.from({ length: STEP_COUNT }, (_, i) => i + 1).map((n) => {
        const look =
          n === current
            ? "bg-amber text-navy"
            : n < current
              ? "bg-amber/50 text-navy"
              : "bg-border text-text-muted";
        return (
          <Fragment key={n}>
            {n > 1 && (
              <li aria-hidden="true" className={`h-0.5 w-8 ${n - 1 < current ? "bg-amber" : "bg-border"}`} />
            )}
            <li
              aria-current={n === current ? "step" : undefined}
              className={`flex h-[22px] w-[22px] items-center justify-center rounded-full text-[10px] font-bold ${look}`}
            >
              {n}
            </li>
          </Fragment>
        );
      })}
    </ol>
  );
}

export const NOT_SIGNED_IN_KEY =
  "This API key is not the signed-in account's. Enter that account's key in step 2, or sign out and sign in with this one.";

export function SetupWizard() {
  const navigate = useNavigate();
  const [formData, setFormData] = useState<FormData>(() => initialFormData(getServiceOrigin()));
  const [step, setStep] = useState(1);
  const alive = useAlive();

  // Run again, the wizard starts from the node's current configuration.
  useEffect(() => {
    (async () => {
      const config = await commands.read_config(await config_file_path());
      if (alive.current) setFormData((f) => withCurrentConfig(f, config, getServiceOrigin()));
    })().catch((e) => console.error("[Setup] read_config failed:", errorText(e)));
  }, [alive]);

  const onNext = useCallback(() => setStep((s) => Math.min(STEP_COUNT, s + 1)), []);
  const onBack = useCallback(() => setStep((s) => Math.max(1, s - 1)), []);

  const onComplete = useCallback(async () => {
    // config.toml and the keyring name one account: a key of another is
    // not written behind the signed-in one's back.
    if (!isSignedInKey(formData.apiKey)) throw new Error(NOT_SIGNED_IN_KEY);
    const path = await config_file_path();
    await commands.save_setup_config(toSetupConfig(formData), path);
    await commands.start_daemon_scanning();
    await sendNodeToService(path);
    navigate("/");
  }, [formData, navigate]);

  const props: StepProps = { formData, setFormData, onNext, onBack };

  return (
    <div className="flex min-h-screen w-full items-center justify-center bg-navy px-4 py-8">
      <div className="w-full max-w-[452px] rounded-md border border-border bg-bg-card">
        <div className="flex items-center justify-between border-b border-border px-5 py-3">
          <span className="text-[13px] font-bold tracking-[0.25em] text-amber">⬡ ZILVANE</span>
          <span className="text-[10px] tracking-[0.15em] text-text-dim">SETUP</span>
        </div>
        <StepIndicator current={step} />
        <div className="flex min-h-[320px] flex-col px-5 pb-5">
          {step === 1 && <StepWelcome {...props} />}
          {step === 2 && <StepAccount {...props} />}
          {step === 3 && <StepNode {...props} />}
          {step === 4 && <StepDevice {...props} />}
          {step === 5 && <StepLaunch {...props} onComplete={onComplete} />}
        </div>
      </div>
    </div>
  );
}
