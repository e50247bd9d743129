"""The Debian package: built with CPack from the build directory under test, then inspected."""
import os
import shutil
import stat
import subprocess
from pathlib import Path

import pytest

from conftest import bin_dir

VERSION = "1.3.31"
UNIT = "./lib/systemd/system/tb-recover.service"
DOCS = ["./usr/share/doc/tb-recover/operators-guide.md", "./usr/share/doc/tb-recover/peer-protocol.md"]


def build_dir():
    return (Path(os.environ["TB_BIN_DIR"]) if os.environ.get("TB_BIN_DIR") else bin_dir()).parent


def run(*args, **kw):
    return subprocess.run(list(map(str, args)), capture_output=True, text=True, **kw)


@pytest.fixture(scope="module")
def deb(tmp_path_factory):
    bdir = build_dir()
    config = bdir / "CPackConfig.cmake"
    assert config.exists(), f"{bdir} has no CPack configuration"
    out = tmp_path_factory.mktemp("pkg")
    p = run("cpack", "-G", "DEB", "--config", config, "-B", out, cwd=bdir, timeout=600)
    assert p.returncode == 0, p.stdout + p.stderr
    debs = list(out.glob("*.deb"))
    assert len(debs) == 1, debs
    return debs[0]


@pytest.fixture(scope="module")
def tree(deb, tmp_path_factory):
    root = tmp_path_factory.mktemp("root")
    subprocess.run(["dpkg-deb", "-x", deb, root], check=True)
    return root


@pytest.fixture(scope="module")
def control(deb, tmp_path_factory):
    out = tmp_path_factory.mktemp("control") / "DEBIAN"
    subprocess.run(["dpkg-deb", "-e", deb, out], check=True)
    return out


def listing(deb):
    """path -> (mode text, owner) for every regular file of the package."""
    files = {}
    for line in run("dpkg-deb", "-c", deb, check=True).stdout.splitlines():
        mode, owner, _size, _date, _time, path = line.split(None, 5)
        if mode.startswith("-"):
            files[path] = (mode, owner)
    return files


def test_package_name_and_contents(deb):
    assert deb.name == f"tb-recover_{VERSION}_{run('dpkg', '--print-architecture').stdout.strip()}.deb"
    files = listing(deb)
    expected = {"./usr/sbin/tb-recover", UNIT, *DOCS}
    if (build_dir() / "bin" / "tb-peer").exists():
        expected.add("./usr/bin/tb-peer")
    assert set(files) == expected
    for path, (mode, owner) in files.items():
        assert owner == "root/root", path
        want = "-rwxr-xr-x" if "/bin/" in path or "/sbin/" in path else "-rw-r--r--"
        assert mode == want, path


def test_control_fields(deb, control):
    field = lambda name: run("dpkg-deb", "-f", deb, name, check=True).stdout.strip()
    assert field("Package") == "tb-recover"
    assert field("Version") == VERSION
    assert field("Maintainer")
    depends = {d.split()[0] for d in field("Depends").split(", ")}
    # The runtime libraries the binaries link against, whether computed or listed.
    assert {"libc6", "libcurl4", "libssl3", "libstdc++6"} <= depends, field("Depends")

    for script in ("postinst", "prerm", "postrm"):
        path = control / script
        assert path.stat().st_mode & stat.S_IXUSR, script
        assert run("sh", "-n", path).returncode == 0, script


MAINTAINER_CASES = [
    # script, arguments, systemctl calls expected (systemctl fails every time: the scripts must not)
    ("postinst", ["configure", ""], ["daemon-reload", "enable tb-recover.service", "start tb-recover.service"]),
    ("postinst", ["configure", "1.3.30"], ["daemon-reload", "try-restart tb-recover.service"]),
    ("prerm", ["remove"], ["disable --now tb-recover.service"]),
    ("prerm", ["upgrade", "1.3.32"], []),
    ("postrm", ["remove"], ["daemon-reload"]),
    ("postrm", ["purge"], ["daemon-reload"]),
]


@pytest.mark.skipif(os.geteuid() != 0 or shutil.which("unshare") is None, reason="needs root and unshare")
@pytest.mark.parametrize("script,args,calls", MAINTAINER_CASES)
def test_maintainer_scripts(control, tmp_path, script, args, calls):
    fakebin = tmp_path / "bin"
    fakebin.mkdir()
    log = tmp_path / "systemctl.calls"
    (fakebin / "systemctl").write_text(f'#!/bin/sh\necho "$@" >> {log}\nexit 1\n')
    (fakebin / "systemctl").chmod(0o755)
    env = {"PATH": f"{fakebin}:/usr/bin:/bin"}
    # A private mount namespace with a fresh /run that says "systemd is running".
    booted = ["unshare", "-m", "sh", "-c", 'mount -t tmpfs none /run && mkdir -p /run/systemd/system && exec "$@"', "sh"]
    p = run(*booted, control / script, *args, env=env, timeout=30)
    assert p.returncode == 0, p.stdout + p.stderr
    assert (log.read_text().splitlines() if log.exists() else []) == calls
    # Without systemd running the scripts do nothing.
    if not os.path.isdir("/run/systemd/system"):
        log.unlink(missing_ok=True)
        assert run(control / script, *args, env=env, timeout=30).returncode == 0
        assert not log.exists()


def test_binaries_run(tree):
    p = run(tree / "usr/sbin/tb-recover", "--version", timeout=10)
    assert (p.returncode, p.stdout, p.stderr) == (0, f"Version: {VERSION}\n", "")
    peer = tree / "usr/bin/tb-peer"
    if peer.exists():
        assert run(peer, "--help", timeout=10).returncode == 0


def unit_settings(text):
    settings, section = [], None
    for line in text.splitlines():
        line = line.strip()
        if not line or line.startswith(("#", ";")):
            continue
        if line.startswith("["):
            section = line.strip("[]")
            continue
        key, _, value = line.partition("=")
        settings.append((section, key.strip(), value.strip()))
    return settings


def test_unit(tree):
    settings = unit_settings((tree / UNIT).read_text())
    service = {k: v for s, k, v in settings if s == "Service"}
    assert service["ExecStart"] == "/usr/sbin/tb-recover"
    assert service["Restart"] == "always"
    assert service["KillMode"] == "process"
    # Rescue scripts run as root from this service: they need the real /tmp and /var/tmp and
    # must be able to reinstall the agent, so no sandboxing that hides or freezes the file system.
    forbidden = {"PrivateTmp", "ProtectSystem", "ProtectHome", "ReadOnlyPaths", "InaccessiblePaths",
                 "TemporaryFileSystem", "User", "DynamicUser", "RootDirectory"}
    assert not forbidden & {k for _, k, _ in settings}
    # The installation directory is the operator's to set in a drop-in.
    assert not any(k == "Environment" for _, k, _ in settings)
    assert ("Install", "WantedBy", "multi-user.target") in settings


@pytest.mark.skipif(shutil.which("systemd-analyze") is None, reason="systemd-analyze not installed")
def test_unit_verifies(tree, tmp_path):
    # The packaged unit, with ExecStart pointing into the extracted package so that the binary
    # check has something to find. systemd-analyze only warns about settings it cannot parse,
    # so any line about the unit counts as a failure.
    unit = (tree / UNIT).read_text()
    assert "ExecStart=/usr/sbin/tb-recover\n" in unit
    copy = tmp_path / "tb-recover.service"
    copy.write_text(unit.replace("ExecStart=/usr/sbin/tb-recover", f"ExecStart={tree}/usr/sbin/tb-recover"))
    p = run("systemd-analyze", "verify", copy, timeout=60)
    assert p.returncode == 0, p.stdout + p.stderr
    assert "tb-recover.service" not in p.stdout + p.stderr, p.stdout + p.stderr
