"""Fakes shared by the Python tests of the volume client: the Connect service
and the object store, each its own process for the length of one test."""

import pytest

from fakes.connect_fake import ConnectFake
from fakes.object_store_fake import ObjectStoreFake


@pytest.fixture
def fake():
    with ConnectFake() as server:
        yield server


@pytest.fixture
def store():
    with ObjectStoreFake() as server:
        yield server
