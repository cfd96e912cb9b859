import os

import pytest

from zorbecompute._native import resolve_service_auth_context

TOKEN = "ZORBE_REMOTE_AUTH_EXCHANGE_TOKEN"
API = "ZORBE_API_SERVER"
ENV_ID = "ZORBE_ENVIRONMENT_ID"
ENGINE = "ZORBE_GRPC_ENGINE"
PERMISSIONS = [2, 3, 4, 36, 11, 12, 14, 6]


@pytest.fixture
def env(monkeypatch):
    """Sets the four variables (None: removed; bytes: set through os.environb)."""
    for name in (TOKEN, API, ENV_ID, ENGINE):
        monkeypatch.delenv(name, raising=False)

    def set_vars(**values):
        for key, value in values.items():
            name = {"token": TOKEN, "api": API, "env_id": ENV_ID, "engine": ENGINE}[key]
            if value is None:
                monkeypatch.delenv(name, raising=False)
            elif isinstance(value, bytes):
                monkeypatch.setitem(os.environb, name.encode(), value)
            else:
                monkeypatch.setenv(name, value)

    return set_vars


FULL = {"token": "tok", "api": "https://api.example", "env_id": "env-1"}


@pytest.mark.parametrize("token", [None, "", b"\xff\xfe"], ids=["unset", "empty", "invalid-utf8"])
def test_no_token_gives_none_whatever_else_is_set(env, token):
    env(token=token, api=None, env_id=None, engine="localhost:1")
    assert resolve_service_auth_context() is None


@pytest.mark.parametrize("values, missing", [
    ({"api": None, "env_id": "e"}, API),
    ({"api": "", "env_id": "e"}, API),
    ({"api": b"http://\xc3(", "env_id": "e"}, API),
    ({"api": None, "env_id": None}, API),  # the API server is named first
    ({"api": "https://api", "env_id": None}, ENV_ID),
    ({"api": "https://api", "env_id": ""}, ENV_ID),
    ({"api": "https://api", "env_id": b"\xed\xa0\x80"}, ENV_ID),  # an encoded surrogate is not UTF-8
])
def test_token_requires_api_server_and_environment(env, values, missing):
    env(token="tok", **values)
    with pytest.raises(RuntimeError) as info:
        resolve_service_auth_context()
    assert type(info.value) is RuntimeError
    assert str(info.value) == "%s must be set when %s is set" % (missing, TOKEN)


def test_full_context_keys_values_and_order(env):
    env(token="tok/en ", api="https://api.example//", env_id="env-1")
    result = resolve_service_auth_context()
    assert list(result) == ["auth_endpoint", "exchange_token", "environment_id", "requested_permissions",
                            "grpc_engine"]
    assert result == {
        "auth_endpoint": "https://api.example",
        "exchange_token": "tok/en ",
        "environment_id": "env-1",
        "requested_permissions": PERMISSIONS,
        "grpc_engine": None,
    }


def test_api_server_of_only_slashes_gives_empty_endpoint(env):
    env(token="tok", api="///", env_id="e")
    assert resolve_service_auth_context()["auth_endpoint"] == ""


def test_non_ascii_values_come_back_unchanged(env):
    env(token="tök€n", api="https://äpi/", env_id="énv")
    result = resolve_service_auth_context()
    assert (result["exchange_token"], result["auth_endpoint"], result["environment_id"]) == (
        "tök€n", "https://äpi", "énv")


def test_permissions_are_a_fresh_list_each_call(env):
    env(**FULL)
    first = resolve_service_auth_context()
    first["requested_permissions"].append(99)
    first["requested_permissions"][0] = -1
    assert resolve_service_auth_context()["requested_permissions"] == PERMISSIONS


def test_environment_is_read_at_every_call(env):
    env(**FULL)
    assert resolve_service_auth_context()["environment_id"] == "env-1"
    env(env_id="env-2")
    assert resolve_service_auth_context()["environment_id"] == "env-2"
    env(token=None)
    assert resolve_service_auth_context() is None


@pytest.mark.parametrize("url, target, use_tls", [
    ("localhost:50051/some/path", "localhost:50051", False),
    ("localhostname.example:443", "localhostname.example:443", False),
    ("127.0.0.1:9000/", "127.0.0.1:9000", False),
    ("10.1.2.3:8080/x", "10.1.2.3:8080", False),
    ("100.1.2.3:8080", "100.1.2.3:8080", True),
    ("http://engine.example:8080/path", "engine.example:8080", False),
    ("https://engine.example:8080/path", "engine.example:8080", True),
    ("https://localhost:8080", "localhost:8080", True),
    ("HTTP://engine.example", "engine.example", True),
    ("grpc://engine.example:1", "engine.example:1", True),
    ("engine.example:443", "engine.example:443", True),
    ("engine.example:443///", "engine.example:443", True),
    ("https://user@engine.example:1?q=1#f", "user@engine.example:1?q=1#f", True),
    ("///", "", True),
])
def test_grpc_engine_target(env, url, target, use_tls):
    env(engine=url, **FULL)
    engine = resolve_service_auth_context()["grpc_engine"]
    assert list(engine) == ["target", "use_tls"]
    assert engine == {"target": target, "use_tls": use_tls}
    assert type(engine["use_tls"]) is bool


@pytest.mark.parametrize("engine", ["", b"localhost:\xff"], ids=["empty", "invalid-utf8"])
def test_unusable_engine_url_gives_none(env, engine):
    env(engine=engine, **FULL)
    assert resolve_service_auth_context()["grpc_engine"] is None


def test_takes_no_arguments():
    with pytest.raises(TypeError):
        resolve_service_auth_context(1)
    with pytest.raises(TypeError):
        resolve_service_auth_context(x=1)
