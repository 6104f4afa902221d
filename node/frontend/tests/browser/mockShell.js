// A stand-in for the desktop shell, injected into the page before its own
// script runs (test code only; the shipped bundle has no mock). It answers
// the bridge's postMessage calls the way the shell's commands do and keeps
// every call in window.__mockCalls for the test to read.
export function installMockShell(scenario) {
  const calls = [];
  const violations = [];
  window.__mockCalls = calls;
  window.__cspViolations = violations;
  document.addEventListener("securitypolicyviolation", (e) => violations.push(`${e.violatedDirective} ${e.blockedURI}`));

  const origin = "https://service.test";
  let listenerId = 0;
  let storedKey = scenario.signedIn ? "zk_live_stored" : null;
  let config = {
    api: { url: origin, key: storedKey ?? "" },
    node: { id: "", hardware_type: "tier1_rtlsdr", label: "My Node", location: { latitude: 0, longitude: 0, altitude_m: 0 } },
    daemon: { heartbeat_interval_secs: 15, submit_interval_secs: 30, status_bind: "127.0.0.1:8420" },
    sdr: { device_index: 0, sample_rate: 2048000, center_frequency: 100000000, gain: 40, max_tuner_mhz: 1766 },
  };
  const later = (value, ms = 150) => new Promise((r) => setTimeout(() => r(value), ms));

  const table = {
    "plugin:event|listen": () => ++listenerId,
    "plugin:event|unlisten": () => null,
    "plugin:app|service_origin": () => origin,
    "plugin:app|version": () => "0.3.3",
    "plugin:path|resolve_directory": () => "/home/owner/.config/net.zilvane.node",
    "plugin:path|join": ({ paths }) => paths.join("/"),
    "plugin:autostart|is_enabled": () => false,
    "plugin:opener|open_url": () => later(null, 400),
    get_api_key: () => storedKey,
    get_stored_email: () => (storedKey ? "owner@example.com" : null),
    store_api_key: ({ key }) => {
      storedKey = key;
      return null;
    },
    clear_api_key: () => {
      storedKey = null;
      return null;
    },
    register_user: () => later({ user_id: "u-1", api_key: "zk_live_7f3a9c2e51d84b6fa0e1c9d2b7e4f813" }),
    login_user: ({ password }) =>
      password === "correct-horse" ? later({ user_id: "u-1", api_key: "zk_live_login" }) : Promise.reject("Login failed (401): invalid credentials"),
    check_auth: ({ apiKey }) => later(apiKey === "good-key"),
    read_config: () => JSON.parse(JSON.stringify(config)),
    write_config: ({ config: c }) => {
      config = c;
      return null;
    },
    list_sdr_devices: () =>
      later({
        devices: [
          { index: 0, name: "Generic RTL2832U OEM", serial: "00000001" },
          { index: 1, name: "RTL-SDR Blog V4", serial: null },
        ],
      }),
    test_sdr_device: () => later({ ok: true, message: "Opened device #0" }, 300),
    save_setup_config: () => later(null),
    start_daemon_scanning: () => later({ message: "Scanner started" }),
  };

  // The settings screen's commands: a node of this account and one of
  // another, switches kept in memory as the credential store would.
  const settings = scenario.settings || {};
  const emit = (name, payload) => window.__zilvane__.emit(name, JSON.stringify(payload));
  const nodeId = "c0ffee42-9d1b-4f6e-a2c3-5b7e8d9f0a1b";
  if (scenario.settings) {
    config.node.id = nodeId;
    config.node.label = "ROOFTOP-01";
    config.node.location = { latitude: 52.520008, longitude: 13.404954, altitude_m: 34 };
    config.region = "DE";
  }
  const store = {
    autostart: false,
    autoUpdate: false,
    networkSupport: false,
    rtkEnabled: !!settings.rtkEnabled,
    rtkConfig: settings.rtkEnabled
      ? { caster_url: "rtk2go.com", port: 2101, mountpoint: "BERLIN_01", username: "owner@example.com", password: "secret" }
      : { caster_url: "", port: 2101, mountpoint: "", username: "", password: "" },
    olostepInstalled: false,
    olostepRunning: false,
    olostepFirstRun: false,
    split: settings.split ? { split_pct: 30, recipient_email: "host@example.com", label: "", recipient_linked: false } : null,
  };
  Object.assign(table, {
    "plugin:autostart|enable": () => ((store.autostart = true), null),
    "plugin:autostart|disable": () => ((store.autostart = false), null),
    "plugin:autostart|is_enabled": () => store.autostart,
    "plugin:updater|check": () => later(settings.update ? { version: "0.4.0", currentVersion: "0.3.3", date: null, body: null } : null, 300),
    "plugin:updater|download_and_install": async ({ channel }) => {
      const total = 4_000_000;
      emit("plugin:updater|progress", { channel, event: "Started", data: { contentLength: total } });
      for (let got = 0; got < total * 0.6; got += 600_000) {
        await later(null, 60);
        emit("plugin:updater|progress", { channel, event: "Progress", data: { chunkLength: 600_000 } });
      }
      // Held here so the page shows the download under way.
      return new Promise(() => {});
    },
    get_auto_update: () => store.autoUpdate,
    set_auto_update: ({ enabled }) => ((store.autoUpdate = enabled), null),
    fetch_nodes: () =>
      later({
        nodes: [
          { id: "0a1b2c3d-other-node", hardware_type: "tier1_rtlsdr", label: "GARAGE", latitude: 1, longitude: 2, altitude_m: 3, status: "active", registered_at: "2026-01-01T00:00:00Z", last_seen_at: null, metadata: null },
          { id: nodeId, hardware_type: "tier1_rtlsdr", label: "ROOFTOP-01", latitude: 52.52, longitude: 13.405, altitude_m: 34, status: "active", registered_at: "2026-01-01T00:00:00Z", last_seen_at: null, metadata: null },
        ],
      }),
    update_node: () => later(null),
    rotate_api_key: () => later("zk_live_rotated_4c1d9e7a2b"),
    fetch_node_split: () => later({ split: store.split }),
    update_node_split: ({ splitPct, recipientEmail, label }) => {
      store.split = { split_pct: splitPct, recipient_email: recipientEmail.trim(), label, recipient_linked: false };
      return later({ split: store.split });
    },
    delete_node_split: () => ((store.split = null), later({})),
    get_network_support: () => store.networkSupport,
    set_network_support: ({ enabled }) => ((store.networkSupport = enabled), null),
    get_mysterium_status: () => (store.networkSupport ? { status: "ok" } : Promise.reject("error sending request")),
    start_mysterium_node: () => later("starting"),
    stop_mysterium_node: () => "stopped",
    install_mysterium_supervisor: () => later("installed"),
    get_olostep_status: () => ({ installed: store.olostepInstalled, running: store.olostepRunning }),
    install_olostep: async () => {
      const total = 48_000_000;
      for (let got = 0; got <= total * 0.45; got += 6_000_000) {
        emit("olostep-install-progress", { status: "downloading", bytes_downloaded: got, total_bytes: total, error: null });
        await later(null, 80);
      }
      // Held, so the page shows the installation under way.
      if (settings.holdInstall) return new Promise(() => {});
      store.olostepInstalled = true;
      emit("olostep-install-progress", { status: "complete", bytes_downloaded: total, total_bytes: total, error: null });
      return null;
    },
    start_olostep: () => ((store.olostepRunning = true), null),
    stop_olostep: () => ((store.olostepRunning = false), null),
    get_olostep_first_run: () => store.olostepFirstRun,
    set_olostep_first_run: ({ done }) => ((store.olostepFirstRun = done), null),
    get_rtk_enabled: () => store.rtkEnabled,
    set_rtk_enabled: ({ enabled }) => ((store.rtkEnabled = enabled), null),
    get_rtk_config: () => ({ ...store.rtkConfig }),
    set_rtk_config: ({ config: c }) => ((store.rtkConfig = { ...c }), null),
    get_rtk_status: () =>
      store.rtkEnabled
        ? { enabled: true, connected: true, provider: "RTK2GO", messages_received: 1482, last_correction: new Date(Date.now() - 2000).toISOString() }
        : { enabled: false, connected: false, provider: null, messages_received: 0, last_correction: null },
    get_gps_status: () => ({
      detected: !!scenario.settings,
      port: "/dev/ttyACM0",
      device_name: "u-blox ZED-F9P",
      fix_quality: store.rtkEnabled ? 4 : 1,
      satellites: 23,
      hdop: 0.6,
      latitude: 52.520008,
      longitude: 13.404954,
      altitude_m: 34,
      speed_knots: 0,
      lat_error_m: 0.02,
      lon_error_m: 0.02,
      last_fix: null,
      accuracy_history: [],
    }),
  });

  window.webkit = {
    messageHandlers: {
      zilvane: {
        postMessage(message) {
          calls.push(message);
          const reply = table[message.cmd];
          if (!reply) return Promise.reject(`Operation ${message.cmd} not supported`);
          try {
            return Promise.resolve(reply(message.args || {}));
          } catch (e) {
            return Promise.reject(String(e));
          }
        },
      },
    },
  };
}
