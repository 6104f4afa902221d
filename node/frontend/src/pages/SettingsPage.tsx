import { useCallback, useEffect, useRef, useState } from "react";
import { useSearchParams } from "react-router-dom";
import { ErrorBox } from "../components/form";
import { commands } from "../lib/commands";
import { config_file_path } from "../lib/configPath";
import { portHeldNextStep, usePortHeld } from "../lib/daemon";
import { openToNetworkInReply } from "../lib/daemonBind";
import { checkedAccess } from "../lib/backendAccess";
import { errorText, friendly_error } from "../lib/friendlyError";
import { settingsCommands, type NodeInfo } from "../lib/settingsCommands";
import type { Config } from "../lib/types";
import { figureOwner, knownNodes, noteNodes } from "../state/knownFigures";
import { useDaemonStatus } from "../state/DaemonStatus";
import { useChainedPoll } from "../state/poll";
import { useGpsStatusPoller } from "../state/pollers";
import { AccountSection } from "./settings/AccountSection";
import { ApplicationSection, useApplicationSettings } from "./settings/ApplicationSection";
import { NetworkSupportSection } from "./settings/NetworkSupportSection";
import { NodeSection, registeredId } from "./settings/NodeSection";
import { SettingsSection, Value } from "./settings/parts";
import { RegionSection } from "./settings/RegionSection";
import { RewardSplitSection } from "./settings/RewardSplitSection";
import { RtkSection } from "./settings/RtkSection";

/** After this long without a configuration the screen offers a reload. */
export const LOAD_LIMIT_MS = 10_000;
/** How soon after a failed read of the node list it is asked for again, while the screen is open. */
export const NODES_RETRY_MS = 5000;

export function SettingsPage() {
  const [config, setConfigState] = useState<Config | null>(null);
  const [configPath, setConfigPath] = useState("");
  const [loadError, setLoadError] = useState<string | null>(null);
  const [timedOut, setTimedOut] = useState(false);
  // The node list as the service sent it, this time or (for this account)
  // earlier; null while unknown.
  const [nodes, setNodes] = useState<NodeInfo[] | null>(null);
  const [nodesError, setNodesError] = useState<string | null>(null);
  // The service has answered since the screen opened: no more asking.
  const [nodesAnswered, setNodesAnswered] = useState(false);
  const [params] = useSearchParams();
  const app = useApplicationSettings();
  const gps = useGpsStatusPoller();
  const portHeld = usePortHeld();
  // The shell's word, with each status call, that config.toml's bind is out of reach.
  const { outOfReach, status: daemonStatus } = useDaemonStatus();
  // And that machines on the network can read the daemon that answers.
  const openToNetwork = openToNetworkInReply(daemonStatus);
  const sdrRef = useRef<HTMLElement>(null);
  // The configuration as it stands now, for work that ends after a render.
  const configRef = useRef<Config | null>(null);

  const setConfig = useCallback((c: Config) => {
    configRef.current = c;
    setConfigState(c);
  }, []);
  const currentConfig = useCallback(() => configRef.current!, []);

  const loadApp = app.load;
  useEffect(() => {
    let left = false;
    const timer = setTimeout(() => {
      if (!left) setTimedOut(true);
    }, LOAD_LIMIT_MS);
    (async () => {
      let path = "";
      let loaded: Config;
      try {
        path = await config_file_path();
        if (left) return;
        setConfigPath(path);
        loaded = await commands.read_config(path);
      } catch (e) {
        console.error("[Settings] read_config failed:", path, errorText(e));
        if (!left) setLoadError(`Failed to load config from ${path}: ${errorText(e) || String(e)}`);
        return;
      }
      if (left) return;
      setConfig(loaded);
      await loadApp();
    })().finally(() => clearTimeout(timer));
    return () => {
      left = true;
      clearTimeout(timer);
    };
  }, [setConfig, loadApp]);

  // The node list, asked for until the service answers: a failure shown
  // on the open screen clears once it does. Until then the node shows as
  // last read for this account, or as config.toml has it, with why.
  const url = config?.api?.url ?? "";
  const key = config?.api?.key ?? "";
  useChainedPoll(
    async (alive, signal) => {
      const api = configRef.current?.api;
      try {
        const access = checkedAccess({ apiUrl: api?.url ?? "", apiKey: api?.key ?? "" });
        const owner = figureOwner(access);
        const earlier = knownNodes(owner);
        if (earlier) setNodes((n) => n ?? earlier);
        const reply = await settingsCommands.fetch_nodes(access.apiUrl, access.apiKey, { signal });
        if (!alive()) return;
        const list = reply?.nodes ?? [];
        noteNodes(owner, list);
        setNodes(list);
        setNodesError(null);
        setNodesAnswered(true);
      } catch (e) {
        if (alive()) setNodesError(friendly_error(e, "Failed to fetch nodes"));
      }
    },
    NODES_RETRY_MS,
    url !== "" && key !== "" && !nodesAnswered,
  );

  const wantsSdr = params.get("tab") === "sdr";
  const loadedNow = config !== null;
  useEffect(() => {
    if (wantsSdr && loadedNow) sdrRef.current?.scrollIntoView?.({ behavior: "smooth", block: "start" });
  }, [wantsSdr, loadedNow]);

  if (loadError) return <p className="text-[12px] text-error">{loadError}</p>;
  if (!config) {
    if (timedOut) {
      return (
        <div className="flex flex-col items-start gap-3">
          <p className="text-[12px] text-error">Session expired — please reload to sign in.</p>
          <button
            type="button"
            onClick={() => window.location.reload()}
            className="h-7 rounded-[3px] bg-amber px-3 text-[11px] font-semibold text-navy hover:bg-amber-light"
          >
            Reload
          </button>
        </div>
      );
    }
    return <p className="text-[12px] text-text-muted">Loading configuration...</p>;
  }

  // This node is the account's node with the configured id; another node of
  // the same account must never be renamed, moved or split from here.
  const nodeId = config.node?.id ?? "";
  const node = nodeId ? nodes?.find((n) => n.id === nodeId) : undefined;
  const nodesLoaded = nodes !== null;
  // Only a list the service sent can say the account has no such node.
  // While the list is asked for the split waits for it; once asking has
  // failed, the node is the one config.toml names.
  const asking = url !== "" && key !== "" && !nodesAnswered;
  const splitNodeId = nodesLoaded
    ? (node?.id ?? null)
    : (nodesError !== null || !asking) && registeredId(nodeId)
      ? nodeId
      : undefined;

  return (
    <div className="mx-auto flex w-full max-w-3xl flex-col gap-4">
      {portHeld && (
        <ErrorBox icon>
          <p>{portHeld}</p>
          {portHeldNextStep(portHeld) && <p className="mt-1">{portHeldNextStep(portHeld)}</p>}
        </ErrorBox>
      )}
      {outOfReach && <ErrorBox icon>{outOfReach}</ErrorBox>}
      {openToNetwork && <ErrorBox icon>{openToNetwork}</ErrorBox>}
      <NodeSection
        config={config}
        configPath={configPath}
        setConfig={setConfig}
        node={node}
        nodesLoaded={nodesLoaded}
        nodesError={nodesError}
      />
      <ApplicationSection app={app} />
      <NetworkSupportSection />
      <RtkSection gps={gps} />
      <RewardSplitSection nodeId={splitNodeId} />
      <SettingsSection title="SDR Hardware" ref={sdrRef}>
        <div className="grid grid-cols-2 gap-3">
          <Value label="Device" mono>
            {String(config.sdr?.device_index ?? "")}
          </Value>
          <Value label="Sample Rate" mono>
            {String(config.sdr?.sample_rate ?? "")}
          </Value>
        </div>
      </SettingsSection>
      <RegionSection config={config} configPath={configPath} setConfig={setConfig} />
      <AccountSection configPath={configPath} currentConfig={currentConfig} setConfig={setConfig} />
    </div>
  );
}
