"""tmclient.config over the sites file of a private HOME."""

import pytest

import tmclient
from tmclient import config


def test_sites_file(sim, tmp_path, monkeypatch):
    monkeypatch.setenv("HOME", str(tmp_path))
    with pytest.raises(config.ConfigError):
        config.sites()
    config.create()
    assert config.sites() == []
    config.add_site("ops")
    config.add_site("lab")
    with pytest.raises(config.ConfigError):
        config.add_site("ops")
    assert config.sites() == ["ops", "lab"]
    assert config.get("server", "ops") == "127.0.0.1"
    config.set("port", 5010, "lab")
    config.set_default("lab")
    assert config.get("port") == "5010"
    config.set("note", "a & b < c")
    assert config.get("note", "lab") == "a & b < c"
    assert config.get("missing") is None
    with pytest.raises(config.ConfigError):
        config.set_default("nowhere")
    config.remove_site("ops")
    assert config.sites() == ["lab"]


def test_connect_follows_the_default_site(sim, tmp_path, monkeypatch):
    monkeypatch.setenv("HOME", str(tmp_path))
    monkeypatch.delenv("VELDAN_Server")
    monkeypatch.delenv("VELDAN_TM")
    config.create()
    config.add_site("sim")
    config.set("server", sim.host, "sim")
    config.set("port", sim.port, "sim")
    config.set_default("sim")
    assert config.parameter(4) == str(sim.port)
    with tmclient.connect() as stream:
        stream.noop()
