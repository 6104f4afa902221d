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
  let storedKey = scenario.signedIn ? (scenario.key ?? "zk_live_stored") : null;
  let config = {
    api: { url: origin, key: scenario.apiKey ?? storedKey ?? "" },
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
    // Only the changed keys, in the file as it is.
    update_config: ({ changes }) => {
      if (changes.api) config = { ...config, api: { ...config.api, ...changes.api } };
      if (changes.node)
        config = { ...config, node: { ...config.node, location: { ...config.node.location, ...changes.node.location } } };
      if (changes.region === null) {
        config = { ...config };
        delete config.region;
      } else if (changes.region !== undefined) config = { ...config, region: changes.region };
      return JSON.parse(JSON.stringify(config));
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
    // The shell posts the page's daemon requests itself; here they go out
    // from the page, where the test catches or forwards them.
    send_to_daemon: async ({ route, body }) => {
      const url = `http://127.0.0.1:8420${route}`;
      let reply;
      try {
        reply = await fetch(url, { method: "POST", headers: { "Content-Type": "application/json" }, body });
      } catch {
        throw `error sending request for url (${url}): Connection refused`;
      }
      return { status: reply.status, body: await reply.text() };
    },
    ...nodeData(scenario, later),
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
    splitReadsFail: settings.splitReadsFail ?? 0,
  };
  Object.assign(table, {
    "plugin:autostart|enable": () => ((store.autostart = true), null),
    "plugin:autostart|disable": () => ((store.autostart = false), null),
    "plugin:autostart|is_enabled": () => store.autostart,
    // settings.update: true offers 0.4.0; "managed" offers it to an installation the package manager updates.
    "plugin:updater|check": () =>
      later(
        settings.update
          ? { version: "0.4.0", currentVersion: "0.3.3", date: null, body: null, ...(settings.update === "managed" ? { packageManaged: true } : {}) }
          : null,
        300,
      ),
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
    // settings.updateTimesOut: the service holds the update past the shell's limit.
    update_node: () =>
      settings.updateTimesOut
        ? later(null, 300).then(() =>
            Promise.reject(
              "error sending request for url (https://service.test/api/nodes/" + nodeId + "): Operation timed out after 10009 milliseconds with 0 bytes received",
            ),
          )
        : later(null),
    rotate_api_key: () => later("zk_live_rotated_4c1d9e7a2b"),
    // settings.splitReadsFail: that many reads of the split time out first.
    fetch_node_split: () =>
      store.splitReadsFail-- > 0
        ? later(null, 300).then(() =>
            Promise.reject(
              "Fetch node split failed: error sending request for url (https://service.test/api/nodes/" + nodeId + "/split): Operation timed out after 10009 milliseconds with 0 bytes received",
            ),
          )
        : later({ split: store.split }),
    // settings.updateTimesOut: the service makes the change and holds its answer past the shell's limit.
    update_node_split: ({ splitPct, recipientEmail, label }) => {
      store.split = { split_pct: splitPct, recipient_email: recipientEmail.trim(), label, recipient_linked: false };
      return settings.updateTimesOut
        ? later(null, 300).then(() =>
            Promise.reject(
              "Update node split failed: error sending request for url (https://service.test/api/nodes/" + nodeId + "/split): Operation timed out after 10009 milliseconds with 0 bytes received",
            ),
          )
        : later({ split: store.split });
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
  });
  // The settings screen's receiver (the dashboard's comes with its node data).
  if (scenario.settings) table.get_gps_status = () => ({
      detected: true,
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
    });

  // The shell's end behind a gate as the shell's own (a script in a world
  // of its own) takes the page's calls from `document` and answers there.
  const shellEnd = (text) => {
    const message = JSON.parse(text);
    calls.push(message);
    const reply = table[message.cmd];
    if (!reply) return Promise.reject(`Operation ${message.cmd} not supported`);
    try {
      // The shell answers with the reply's JSON text. These replies are
      // short: the shell tags only long ones, so an `unlessTag` the page
      // sends never matches and every reply comes whole.
      return Promise.resolve(reply(message.args || {})).then((v) => JSON.stringify(v ?? null));
    } catch (e) {
      return Promise.reject(String(e));
    }
  };
  document.addEventListener("zilvane-call", (event) => {
    const message = event.detail;
    if (typeof message !== "string") return;
    event.preventDefault();
    const colon = message.indexOf(":");
    const id = message.slice(0, colon);
    const answer = (kind, body) =>
      document.dispatchEvent(new CustomEvent("zilvane-reply", { detail: `${id}:${kind}${body}` }));
    shellEnd(message.slice(colon + 1)).then(
      (reply) => answer("s", reply),
      (e) => answer("e", typeof e === "string" ? e : String(e && e.message !== undefined ? e.message : e)),
    );
  });

  // The running node as the commands report it: the daemon's status and GPS
  // records, and the service's observations, rewards and points. Only plain
  // data and functions defined inside installMockShell reach the page, which
  // gets that one function's text.
  function nodeData(scenario, later) {
    const now = Math.floor(Date.now() / 1000);
    // The service's records carry fixed times, so the screenshots read the same in every run.
    const recorded = Date.UTC(2026, 11, 14, 10, 0, 0) / 1000;
    // Daemon states: "running" answers from the start; "manual" answers only
    // once the page has spawned the side program and the test has set
    // window.__mockDaemonUp; the two error states answer with that error.
    let spawned = false;
    const answering = () =>
      scenario.daemon === "running" ||
      scenario.daemon === "config_error" ||
      scenario.daemon === "auth_error" ||
      (scenario.daemon === "manual" && spawned && window.__mockDaemonUp === true);

    const signals = [
      ["lte_pss", 796000000, "pci_214", 18.42],
      ["fm_rds", 98100000, "pi_D3C2", 31.7],
      ["lte_pss", 1842500000, "pci_37", 12.05],
      ["dtv_atsc", 575000000, "atsc_ch32", 9.6],
      ["fm_rds", 104300000, null, 24.1],
      ["lte_pss", 0, "pci_501", null],
      ["fm_rds", 89700000, "pi_A201", 27.33],
    ].map(([type, frequency_hz, source_id, snr_db], i) => ({
      id: `sig-${i}`,
      type,
      frequency_hz,
      source_id,
      snr_db,
      status: "Detected",
    }));

    const status = () => ({
      version: "0.3.3",
      node_id: "node-7f3a9c2e",
      hardware_type: "tier1_rtlsdr",
      uptime_secs: 5400,
      observations_submitted: 12873,
      last_heartbeat: new Date().toISOString(),
      sdr_connected: true,
      sdr_name: "Generic RTL2832U OEM",
      sdr_multiplier: 1.25,
      device_count: 1,
      driver_status: "ok",
      scanning_enabled: true,
      scanner_active: true,
      network_support_enabled: false,
      rtk_enabled: false,
      rtk_connected: false,
      rtk_provider: null,
      rtk_messages_received: 0,
      rtk_last_correction: null,
      signals_found: 14562,
      signal_breakdown: { lte: 9120, fm: 5311, dtv: 131 },
      recent_signals: signals,
      gps_detected: true,
      gps_fix_quality: 4,
      gps_hdop: 0.8,
      config_error:
        scenario.daemon === "config_error"
          ? "api.key is empty — run setup or add a key | sdr.gain 60 is unreasonably high (max 50)"
          : null,
      ...(scenario.daemon === "auth_error"
        ? { auth_error: "The backend rejected this node's API key (HTTP 401). Create a new key in your account and run setup again." }
        : {}),
    });

    const history = Array.from({ length: 60 }, (_, i) => ({
      timestamp: now - (59 - i) * 10,
      hdop: Math.round((0.9 + 0.35 * Math.sin(i / 6) + 0.1 * Math.cos(i * 1.7)) * 100) / 100,
      fix_quality: 4,
      lat_error_m: i < 12 ? null : Math.round((0.02 + 0.012 * Math.cos(i / 5)) * 1e4) / 1e4,
      lon_error_m: i < 12 ? null : Math.round((0.025 + 0.01 * Math.sin(i / 4)) * 1e4) / 1e4,
    }));
    const gps = () => ({
      detected: true,
      port: "/dev/ttyACM0",
      device_name: "USB GNSS receiver",
      fix_quality: 4,
      satellites: 17,
      hdop: 0.8,
      latitude: 51.5074,
      longitude: -0.1278,
      altitude_m: 35.2,
      speed_knots: 0,
      lat_error_m: 0.0123,
      lon_error_m: null,
      last_fix: new Date().toISOString(),
      accuracy_history: history,
    });
    const noReceiver = {
      detected: false, port: null, device_name: null, fix_quality: 0, fix_type: "No Fix", satellites: 0, hdop: null,
      latitude: null, longitude: null, altitude_m: null, speed_knots: null, lat_error_m: null, lon_error_m: null,
      last_fix: null, accuracy_history: [],
    };

    const kinds = [
      ["fm_rds", 98100000, "pi_D3C2"],
      ["lte_pss", 796000000, "pci_214"],
      ["fm_rds", 104300000, ""],
      ["cell_lte_sss", 1842500000, "pci_37"],
      ["dtv_atsc", 575000000, "atsc_ch32"],
      ["5g_nr_ssb", 3550000000, "nr_901"],
      ["wifi_beacon", 2412000000, "ap_3"],
      ["fm_rds", null, "pi_A201"],
    ];
    const observations = Array.from({ length: scenario.observations ?? 0 }, (_, i) => {
      const [signal_type, frequency_hz, source_id] = kinds[i % kinds.length];
      return {
        id: `obs-${i}`,
        node_id: "node-7f3a9c2e",
        signal_type,
        observed_at: new Date((recorded - i * 47) * 1000).toISOString(),
        frequency_hz,
        timestamp_ns: null,
        tdoa_offset_ns: null,
        signal_strength_dbm: -61.5,
        snr_db: i % 9 === 4 ? null : [25, 14.5, 45, 7.25, -3, 31][i % 6],
        source_id,
        raw_data: null,
        created_at: new Date((recorded - i * 47) * 1000).toISOString(),
      };
    });

    const rewards = [
      ["observation", "12.5", "confirmed", 412],
      ["uptime", "4", "confirmed", 412],
      ["accuracy_bonus", "0.123456789", "pending", 412],
      ["streak_bonus", "1500", "paid", 411],
      ["beta_tester", "25", "paid", 410],
      ["referee_welcome", "100", "paid", 402],
    ].map(([reason, amount, status, epoch], i) => ({
      id: `rw-${i}`,
      node_id: "node-7f3a9c2e",
      epoch,
      amount,
      reason,
      status,
      tx_hash: null,
      created_at: new Date((recorded - i * 3600) * 1000).toISOString(),
    }));

    const refused = (text) => () => Promise.reject(text);
    return {
      get_daemon_status: () =>
        answering() ? later(status(), 20) : Promise.reject("Daemon status failed: error sending request for url (http://127.0.0.1:8420/status)"),
      get_gps_status: () => (answering() ? later(gps(), 20) : later(noReceiver, 20)),
      "plugin:shell|spawn": () => {
        spawned = true;
        return later({ pid: 4242 }, 50);
      },
      "plugin:shell|kill": () => {
        spawned = false;
        return later(null, 50);
      },
      fetch_observations: ({ limit, offset }) =>
        later({ observations: observations.slice(offset, offset + limit), total: observations.length }),
      fetch_rewards:
        scenario.rewards === "fail"
          ? refused("Fetch rewards failed (429): slow down")
          : () =>
              // A page script sets window.__mockRewardsFail to make the service fail from then on.
              window.__mockRewardsFail === true
                ? Promise.reject("Fetch rewards failed (429): slow down")
                : later({
                    rewards: scenario.rewards === "none" ? [] : rewards,
                    total_earned: scenario.rewards === "none" ? "0" : "1234.5",
                    multiplier: null,
                    recent_breakdowns:
                      scenario.rewards === "none"
                        ? []
                        : [{ amount: 12.4, reason: "observation", created_at: null, breakdown: { sdr_multiplier: 1.25 } }],
                  }),
      fetch_points: () => later({ balance: scenario.rewards === "none" ? 0 : 1234.5, history: [] }),
    };
  }
}
