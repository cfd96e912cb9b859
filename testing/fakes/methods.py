"""Method paths of the services the fakes stand in for, read from the
generated protobuf modules, so that fakes and tests name every method
exactly as the .proto files do (the C++ side checks its own constants
against the same descriptors).

    ENQUEUE == "/zorbe.runtime.v1.AsyncRemoteCallService/EnqueueRemoteCall"
    VOLUME_SERVICE == "zorbe.volume.v2.VolumeService"
    volume_request_class("GetVolume") is volume_pb2.GetVolumeRequest
"""

from zorbe.runtime.v1 import runtime_pb2
from zorbe.server.v1 import server_pb2
from zorbe.volume.v2 import volume_pb2


def grpc_path(module, service, method):
    """The gRPC path "/<package>.<Service>/<Method>"; KeyError when the
    .proto file has no such service or method."""
    found = module.DESCRIPTOR.services_by_name[service]
    return "/%s/%s" % (found.full_name, found.methods_by_name[method].name)


ENQUEUE = grpc_path(runtime_pb2, "AsyncRemoteCallService", "EnqueueRemoteCall")
POLL = grpc_path(runtime_pb2, "AsyncRemoteCallService", "PollRemoteCall")
PURGE = grpc_path(runtime_pb2, "AsyncRemoteCallService", "PurgeQueue")
CALL = grpc_path(runtime_pb2, "RemoteCallService", "CallFunction")
AUTH = grpc_path(server_pb2, "AuthService", "GetInternalWorkingToken")

_VOLUME = volume_pb2.DESCRIPTOR.services_by_name["VolumeService"]
# The volume service speaks Connect: a call is a POST to
# <base URL>/<VOLUME_SERVICE>/<method name>.
VOLUME_SERVICE = _VOLUME.full_name
VOLUME_METHODS = tuple(m.name for m in _VOLUME.methods)


def volume_path(method):
    """"/<VOLUME_SERVICE>/<method>" for a method the service has."""
    return "/%s/%s" % (VOLUME_SERVICE, _VOLUME.methods_by_name[method].name)


def _message_class(descriptor):
    if descriptor.file is not volume_pb2.DESCRIPTOR:
        raise KeyError("%s is not a message of %s" % (descriptor.full_name, volume_pb2.DESCRIPTOR.name))
    return getattr(volume_pb2, descriptor.name)


def volume_request_class(method):
    """The request message class of a volume method."""
    return _message_class(_VOLUME.methods_by_name[method].input_type)


def volume_response_class(method):
    """The response message class of a volume method."""
    return _message_class(_VOLUME.methods_by_name[method].output_type)
