"""A volume service that keeps state, for http_fake.py --volumes.

Unlike the scripted Connect fake, it remembers what it is told: volumes,
the versions that commits create on each ref, the file tree of every
version, and commit statuses. Objects live in the fake's own object store
(the same process), so the signed URLs it hands out point back at it:

    upload URL      <base>/objects/<object key>?X-Signature=volume-fake
    download URL    the same URL, read with GET (ranged for pack members)

Methods served: CreateVolume, GetVolume, ListVolumes, DeleteVolume,
RequestUploadURLs, CommitVersion (inline path changes or a stored change
list), GetCommitStatus, ListFiles, GetFile. Any other method answers
"unimplemented". A commit is refused with "failed_precondition" when a file
refers to an object the store does not hold, so a client that commits
before its uploads finished is caught. Paths are kept without leading or
trailing '/'; listings include the directories the files imply (kind 2).
"""

import json
import threading
import time

from methods import VOLUME_SERVICE
from zorbe.volume.v2 import volume_pb2 as pb

# HTTP statuses of the Connect error codes.
CONNECT_STATUS = {"unavailable": 503, "unauthenticated": 401, "not_found": 404,
                  "invalid_argument": 400, "permission_denied": 403, "already_exists": 409,
                  "failed_precondition": 412, "aborted": 409, "internal": 500, "unimplemented": 501}

OBJECT_PREFIX = "/objects/"
DEFAULT_PAGE = 100
REGULAR, DIRECTORY = 1, 2


class ServiceError(Exception):
    def __init__(self, code, message):
        super().__init__(message)
        self.code = code


def error_body(code, message):
    return CONNECT_STATUS.get(code, 500), json.dumps({"code": code, "message": message}).encode()


def clean_path(path):
    return path.strip("/")


def now_timestamp(message):
    message.FromNanoseconds(time.time_ns())


def read_frames(data):
    """The CommitDeltasObject frames of a stored change list: each a varint
    length, then that many bytes."""
    frames, pos = [], 0
    while pos < len(data):
        length, shift = 0, 0
        while True:
            if pos >= len(data) or shift > 63:
                raise ServiceError("invalid_argument", "truncated change list")
            byte = data[pos]
            pos += 1
            length |= (byte & 0x7F) << shift
            shift += 7
            if not byte & 0x80:
                break
        if pos + length > len(data):
            raise ServiceError("invalid_argument", "truncated change list")
        frames.append(pb.CommitDeltasObject.FromString(data[pos:pos + length]))
        pos += length
    return frames


def content_size(content):
    kind = content.WhichOneof("content")
    if kind == "inline":
        return len(content.inline.data)
    if kind in ("chunked", "packed"):
        return getattr(content, kind).size
    return 0


def content_hash(content):
    kind = content.WhichOneof("content")
    return getattr(content, kind).hash if kind in ("inline", "chunked", "packed") else ""


def content_keys(content):
    kind = content.WhichOneof("content")
    if kind == "chunked":
        return [c.object_key for c in content.chunked.chunks]
    if kind == "packed":
        return [content.packed.pack.object_key]
    return []


class Volume:
    def __init__(self, volume_id, name, kind):
        self.info = pb.VolumeInfo(volume_id=volume_id, name=name, ref="main")
        now_timestamp(self.info.created_at)
        self.kind = kind
        self.refs = {}  # ref name -> list of (VersionInfo, {path: FileNode}), oldest first

    def ref(self):
        return pb.VolumeRef(volume_id=self.info.volume_id, name=self.info.name)


class VolumeService:
    def __init__(self, store):
        """`store` reads the object store: store(path) -> bytes or None."""
        self._store = store
        self._lock = threading.Lock()
        self.base_url = ""
        self.reset()

    def reset(self):
        with self._lock:
            self._volumes = {}  # name -> Volume
            self._commits = {}  # (volume id, commit id) -> CommitStatus
            self._volume_count = 0
            self._version_count = 0

    # ---- dispatch ----

    def handles(self, path):
        return path.startswith("/%s/" % VOLUME_SERVICE)

    def answer(self, path, body):
        """(HTTP status, body, content type) of one Connect call."""
        method = path[len(VOLUME_SERVICE) + 2:]
        handler = getattr(self, "_" + method, None)
        request_type = getattr(pb, method + "Request", None)
        if handler is None or request_type is None:
            return error_body("unimplemented", "method %s is not served by the fake" % method) + ("application/json",)
        try:
            request = request_type.FromString(body)
            with self._lock:
                response = handler(request)
        except ServiceError as error:
            return error_body(error.code, str(error)) + ("application/json",)
        except Exception as error:  # a decoding failure is the client's fault
            return error_body("invalid_argument", "%s: %s" % (type(error).__name__, error)) + ("application/json",)
        return 200, response.SerializeToString(), "application/proto"

    # ---- helpers (lock held) ----

    def _volume(self, ref):
        if ref.volume_id:
            for volume in self._volumes.values():
                if volume.info.volume_id == ref.volume_id:
                    return volume
            raise ServiceError("not_found", "volume id %s not found" % ref.volume_id)
        volume = self._volumes.get(ref.name)
        if volume is None:
            raise ServiceError("not_found", "volume %s not found" % ref.name)
        return volume

    def _version(self, volume, selector):
        """(VersionInfo, files) the selector names, or None for an empty ref."""
        which = selector.WhichOneof("selector") if selector is not None else None
        if which == "version_id":
            for versions in volume.refs.values():
                for info, files in versions:
                    if info.version_id == selector.version_id:
                        return info, files
            raise ServiceError("not_found", "version %d not found" % selector.version_id)
        ref = selector.ref_name if which == "ref_name" else "main"
        versions = volume.refs.get(ref)
        if not versions:
            if which == "ref_name" and ref != "main":
                raise ServiceError("not_found", "ref %s not found" % ref)
            return None
        return versions[-1]

    def _object_url(self, key):
        return "%s%s%s?X-Signature=volume-fake" % (self.base_url, OBJECT_PREFIX, key)

    def _stored(self, key):
        return self._store(OBJECT_PREFIX + key) is not None

    # ---- volumes ----

    def _CreateVolume(self, request):
        if not request.name:
            raise ServiceError("invalid_argument", "volume name is empty")
        if request.name in self._volumes:
            raise ServiceError("already_exists", "volume %s already exists" % request.name)
        self._volume_count += 1
        volume = Volume("vol-%d" % self._volume_count, request.name, request.volume_type)
        self._volumes[request.name] = volume
        return pb.CreateVolumeResponse(volume=volume.info)

    def _GetVolume(self, request):
        volume = self._volume(request.volume)
        response = pb.GetVolumeResponse(volume=volume.info)
        found = self._version(volume, request.version if request.HasField("version") else None)
        if found:
            response.version.CopyFrom(found[0])
        return response

    def _ListVolumes(self, request):
        response = pb.ListVolumesResponse()
        for name in sorted(self._volumes):
            volume = self._volumes[name]
            if name.startswith(request.name_prefix):
                listed = response.volumes.add(name=name, volume_id=volume.info.volume_id, state="ready",
                                              volume_kind=volume.kind)
                listed.created_at.CopyFrom(volume.info.created_at)
        return response

    def _DeleteVolume(self, request):
        del self._volumes[self._volume(request.volume).info.name]
        return pb.DeleteVolumeResponse()

    # ---- uploads and commits ----

    def _RequestUploadURLs(self, request):
        self._volume(request.volume)
        response = pb.RequestUploadURLsResponse()
        for obj in request.objects:
            if not obj.object_key:
                raise ServiceError("invalid_argument", "object without a key")
            item = response.urls.add(object_key=obj.object_key, already_exists=self._stored(obj.object_key),
                                     signed_upload_uri=self._object_url(obj.object_key))
            item.expires_at.FromSeconds(int(time.time()) + 3600)
        return response

    def _CommitVersion(self, request):
        intent = request.intent
        volume = self._volume(intent.volume)
        earlier = self._commits.get((volume.info.volume_id, intent.commit_id)) if intent.commit_id else None
        if earlier is not None:
            return pb.CommitVersionResponse(status=earlier)
        deltas = self._deltas(intent)
        for ref in intent.uploaded_object_references:
            if not self._stored(ref.object_key):
                raise ServiceError("failed_precondition", "object %s is not stored" % ref.object_key)
        ref_name = intent.ref if intent.HasField("ref") else "main"
        versions = volume.refs.setdefault(ref_name, [])
        files = dict(versions[-1][1]) if versions else {}
        for remove in deltas.removes:
            path = clean_path(remove.path)
            for existing in list(files):
                if existing == path or remove.recursive and (not path or existing.startswith(path + "/")):
                    del files[existing]
        for upsert in deltas.upserts:
            if upsert.node.WhichOneof("node") != "regular":
                raise ServiceError("invalid_argument", "only regular files are stored: %s" % upsert.path)
            for key in content_keys(upsert.node.regular.content):
                if not self._stored(key):
                    raise ServiceError("failed_precondition", "object %s is not stored" % key)
            files[clean_path(upsert.path)] = upsert.node
        self._version_count += 1
        info = pb.VersionInfo(version_id=self._version_count, sequence_number=len(versions) + 1, ref=ref_name,
                              commit_id=intent.commit_id)
        if versions:
            info.parent_id = versions[-1][0].version_id
        now_timestamp(info.created_at)
        versions.append((info, files))
        status = pb.CommitStatus(volume=volume.ref(), commit_id=intent.commit_id,
                                 result=pb.COMMIT_RESULT_COMMITTED, version=info, latest_version=info)
        status.created_at.CopyFrom(info.created_at)
        if intent.commit_id:
            self._commits[(volume.info.volume_id, intent.commit_id)] = status
        return pb.CommitVersionResponse(status=status)

    def _deltas(self, intent):
        which = intent.WhichOneof("deltas")
        if which == "path_deltas":
            return intent.path_deltas
        if which == "deltas_object":
            data = self._store(OBJECT_PREFIX + intent.deltas_object.object_key)
            if data is None:
                raise ServiceError("failed_precondition", "change list %s is not stored"
                                   % intent.deltas_object.object_key)
            merged = pb.PathDeltaList()
            for frame in read_frames(data):
                if frame.WhichOneof("deltas") != "path_deltas":
                    raise ServiceError("invalid_argument", "change list frame without path changes")
                merged.upserts.extend(frame.path_deltas.upserts)
                merged.removes.extend(frame.path_deltas.removes)
            return merged
        if which is None:
            return pb.PathDeltaList()
        raise ServiceError("invalid_argument", "only path changes are served by the fake")

    def _GetCommitStatus(self, request):
        volume = self._volume(request.volume)
        status = self._commits.get((volume.info.volume_id, request.commit_id))
        if status is None:
            raise ServiceError("not_found", "commit %s not found" % request.commit_id)
        return pb.GetCommitStatusResponse(status=status)

    # ---- listings and files ----

    def _file_info(self, path, node):
        content = node.regular.content
        info = pb.FileInfo(path=path, size=content_size(content), kind=REGULAR, hash=content_hash(content),
                           uid=node.metadata.uid, gid=node.metadata.gid, nlink=1)
        if node.metadata.HasField("mode"):
            info.mode = node.metadata.mode
        if node.metadata.HasField("updated_at"):
            info.updated_at.CopyFrom(node.metadata.updated_at)
        return info

    def _ListFiles(self, request):
        volume = self._volume(request.volume)
        response = pb.ListFilesResponse()
        found = self._version(volume, request.version if request.HasField("version") else None)
        if found is None:
            return response
        info, files = found
        response.version.CopyFrom(info)
        base = clean_path(request.path)
        entries = {}
        for path, node in files.items():
            if base and path == base:  # the listed path is a file
                entries[path] = node
                continue
            if base and not path.startswith(base + "/"):
                continue
            parts = (path[len(base) + 1:] if base else path).split("/")
            # The directories between the listed path and the file; only the
            # first level when the listing is not recursive.
            prefix = base
            for part in parts[:-1]:
                prefix = prefix + "/" + part if prefix else part
                entries.setdefault(prefix, None)
                if not request.recursive:
                    break
            if request.recursive or len(parts) == 1:
                entries[path] = node
        names = sorted(entries)
        start = int(request.cursor) if request.cursor else 0
        limit = request.limit if request.limit > 0 else DEFAULT_PAGE
        for path in names[start:start + limit]:
            node = entries[path]
            if node is None:
                response.files.add(path=path, kind=DIRECTORY)
            else:
                response.files.append(self._file_info(path, node))
        if start + limit < len(names):
            response.next_cursor = str(start + limit)
        return response

    def _GetFile(self, request):
        volume = self._volume(request.volume)
        found = self._version(volume, request.version if request.HasField("version") else None)
        path = clean_path(request.path)
        if found is None or path not in found[1]:
            raise ServiceError("not_found", "file %s not found" % request.path)
        info, files = found
        node = files[path]
        response = pb.GetFileResponse(file=self._file_info(path, node), version=info)
        content = node.regular.content
        kind = content.WhichOneof("content")
        if kind == "inline":
            response.inline_data = content.inline.data
        elif kind == "packed":
            entry = content.packed.pack
            response.packed.pack.CopyFrom(pb.SignedPackEntryRef(
                signed_download_uri=self._object_url(entry.object_key), offset=entry.offset, size=entry.size,
                pack_id=entry.pack_id))
        elif kind == "chunked":
            for chunk in content.chunked.chunks:
                response.chunked.chunks.add(signed_download_uri=self._object_url(chunk.object_key),
                                            offset=chunk.offset, size=chunk.size, hash=chunk.hash)
        return response
