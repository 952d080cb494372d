"""Settings: what the binary loads from the settings files and logs at start-up."""

import json
import os

import pytest

from conftest import BASE_DIR

SETTINGS = BASE_DIR + "/config/serverconfig.json"
ROOT_SETTINGS = BASE_DIR + "/users/root.json"
BANNER = "[DNS] Kestrum Standalone DNS Server Starting..."


def write(path, content):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(content if isinstance(content, bytes) else json.dumps(content).encode())


CASES = [
    pytest.param(
        {"bind_config": {"ns1": "a.example.net", "ns2": "b.example.net", "server_ip": "192.0.2.53",
                         "cluster": {"sync_secret_key": "do-not-log-me"}}},
        None,
        ["[CONFIG] Loaded configuration: ns1=a.example.net, ns2=b.example.net, server_ip=192.0.2.53"],
        id="settings-file"),
    pytest.param(
        None,
        {"bind_config": {"ns1": "r.example.net"}},
        ["[CONFIG] Warning: serverconfig.json not found at /home/root/kestrum/config/serverconfig.json. "
         "Using defaults."],
        id="no-settings-file"),
    pytest.param(
        b'{"bind_config": {"ns2": "lost.example.net"}} trailing text',
        {"bind_config": {"ns1": "r1.example.net", "ns2": "r2.example.net",
                         "cluster": {"sync_secret_key": "do-not-log-me"}}},
        ["[CONFIG] Loaded configuration: ns1=r1.example.net, ns2=r2.example.net, server_ip=127.0.0.1"],
        id="fallback-file"),
    pytest.param(
        b'{"bind_config": ',
        None,
        ["[CONFIG] Error decoding config: unexpected end of JSON input",
         "[DNS] Failed to read root.json: open /home/root/kestrum/users/root.json: no such file or directory",
         "[CONFIG] Loaded configuration: ns1=ns1.example.com, ns2=ns2.example.com, server_ip=127.0.0.1"],
        id="broken-settings-no-fallback"),
]


@pytest.mark.parametrize("settings, root, lines", CASES)
def test_settings_lines_follow_the_banner(start_server, settings, root, lines):
    if settings is not None:
        write(SETTINGS, settings)
    if root is not None:
        write(ROOT_SETTINGS, root)
    server = start_server(wait_ready=False)
    assert server.wait_for_log("[DNS] Database initialized"), server.log()

    messages = server.log_messages()
    assert messages[0] == BANNER
    assert messages[1:1 + len(lines)] == lines
    assert messages[1 + len(lines)] == "[DNS] Database initialized"
    assert "do-not-log-me" not in server.log()
