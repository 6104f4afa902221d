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
