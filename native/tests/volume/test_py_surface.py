"""The Python surface of the volume bindings: what `_volume_native` and
`zorbecompute._native` register, with names, docs, signatures and flags, and
the handle classes' construction and access rules."""

import inspect

import pytest

import _volume_native
import zorbecompute._native as native

VOLUME_NAMES = ["VolumeRpcError", "VolumeNativeClient", "StagedFiles", "PreparedFiles",
                "configure_volume_client_logging"]
CLASSES = ["VolumeNativeClient", "StagedFiles", "PreparedFiles"]

Py_TPFLAGS_BASETYPE = 1 << 10
Py_TPFLAGS_MANAGED_DICT = 1 << 4
Py_TPFLAGS_MANAGED_WEAKREF = 1 << 3


def test_volume_module_lists_exactly_the_volume_names():
    assert list(_volume_native.__all__) == VOLUME_NAMES


def test_native_module_lists_the_volume_names_last():
    assert list(native.__all__)[-5:] == VOLUME_NAMES
    assert len(native.__all__) == 12


@pytest.mark.parametrize("name", VOLUME_NAMES[:4])
def test_both_modules_share_one_type_object(name):
    assert getattr(native, name) is getattr(_volume_native, name)


def test_volume_rpc_error():
    cls = _volume_native.VolumeRpcError
    assert cls.__module__ == "_volume_native"
    assert cls.__name__ == "VolumeRpcError"
    assert cls.__bases__ == (RuntimeError,)
    assert cls.__doc__ == "Raised on a volume RPC failure. `e.args == (code, message)`."
    assert vars(cls).keys() <= {"__module__", "__doc__", "__weakref__", "__dict__"}
    with pytest.raises(RuntimeError):
        raise cls("not_found", "gone")


CLASS_FACTS = [
    # (name, text signature, doc)
    ("VolumeNativeClient",
     "(endpoint, token, env_id=None, commit_author=None, extra_headers=None, zorbe_server=None, "
     "token_refresher=None)", None),
    ("StagedFiles", "()",
     "Staged (uploaded but uncommitted) file refs. Accumulate across `stage`\n"
     "calls with `extend`, then land one commit with `commit_staged`."),
    ("PreparedFiles", None, "Files identified before object uploads begin."),
]


@pytest.mark.parametrize("name,signature,doc", CLASS_FACTS)
def test_class_facts(name, signature, doc):
    cls = getattr(_volume_native, name)
    assert cls.__module__ == "zorbecompute._remote_call_native"
    assert cls.__name__ == name
    assert cls.__bases__ == (object,)
    assert cls.__text_signature__ == signature
    if doc is None:
        assert cls.__doc__.startswith("Connect a Python-facing client. ")
        assert cls.__doc__.count(".") == 2  # two sentences, the second about the runtime
        assert "runtime" in cls.__doc__.split(". ", 1)[1]
    else:
        assert cls.__doc__ == doc
    assert not cls.__flags__ & (Py_TPFLAGS_BASETYPE | Py_TPFLAGS_MANAGED_DICT | Py_TPFLAGS_MANAGED_WEAKREF)
    with pytest.raises(TypeError):
        type("Sub", (cls,), {})


def test_instances_have_no_dict_and_no_weakref():
    import weakref

    staged = _volume_native.StagedFiles()
    with pytest.raises(AttributeError):
        staged.extra = 1
    with pytest.raises(TypeError):
        weakref.ref(staged)


def test_constructor_signature_is_visible_to_inspect():
    assert str(inspect.signature(_volume_native.VolumeNativeClient)) == CLASS_FACTS[0][1]


def test_prepared_files_cannot_be_constructed():
    with pytest.raises(TypeError) as info:
        _volume_native.PreparedFiles()
    assert str(info.value) == "No constructor defined for PreparedFiles"


def test_staged_files_handle():
    staged = _volume_native.StagedFiles()
    assert len(staged) == 0
    other = _volume_native.StagedFiles()
    assert staged.extend(other) is None
    assert staged.extend(other=other) is None
    assert len(staged) == 0
    with pytest.raises(TypeError) as info:
        _volume_native.StagedFiles(1)
    assert str(info.value) == "StagedFiles.__new__() takes 0 positional arguments but 1 was given"
    with pytest.raises(RuntimeError) as info:
        staged.extend(staged)  # self is held exclusively before `other` is taken
    assert str(info.value) == "Already mutably borrowed"
    with pytest.raises(TypeError) as info:
        staged.extend([])
    assert str(info.value) == "argument 'other': 'list' object cannot be converted to 'StagedFiles'"
    with pytest.raises(TypeError):
        _volume_native.StagedFiles.extend(object(), other)
    extend = _volume_native.StagedFiles.extend
    assert extend.__text_signature__ == "($self, other)"
    assert extend.__doc__ == "Append another handle's staged refs to this one."


def test_configure_volume_client_logging_surface():
    fn = _volume_native.configure_volume_client_logging
    assert fn.__module__ == "_volume_native"
    assert native.configure_volume_client_logging.__module__ == "zorbecompute._native"
    assert fn.__text_signature__ == '(level="info", logger_name="zorbe.volume.client")'
    sentences = [s for s in fn.__doc__.split(". ") if s]
    assert len(sentences) == 4
    assert "logging" in fn.__doc__


COMMIT_STAGED_DOC = (
    "Commit previously staged files as one atomic version. Retries on\n"
    "rebase up to `max_commit_retries`. The handle stays usable, so a\n"
    "failed commit can be retried.\n\n"
    "A supplied `commit_id` (e.g. a function revision id) is an\n"
    "idempotency key: the commit publishes over the current tip, and a\n"
    "duplicate submission returns the original committed status.")

# The methods, in the order of the class's method table.
CLIENT_METHODS = [
    ("upload", "($self, volume, source, config=None, ref_name=None)",
     "Upload bytes, files, or a directory tree to `volume`.\n\n`source` is one of:\n"
     "- `str` or `pathlib.Path` pointing at a local directory: walk and upload every file\n"
     "- `list[(remote_path: str, content: bytes | str | pathlib.Path)]`: explicit files"),
    ("staged_intent", "($self, volume, staged, ref_name=None, removes=None, volume_type=None)",
     "Build a serialized commit intent for staged files."),
    ("stage", "($self, volume, source, config=None)",
     "Upload bytes like `upload`, but stage only: nothing is committed.\n"
     "Returns a `StagedFiles` handle; accumulate handles with\n"
     "`StagedFiles.extend`, then land one commit with `commit_staged`."),
    ("prepare_files", "($self, source, ref_name=None)",
     "Identify files without making an RPC or uploading an object."),
    ("stage_prepared_files", "($self, volume, prepared, config=None)",
     "Stage prepared files and reject source changes made after preparation."),
    ("resolve_prepared_files", "($self, volume, volume_kind, prepared, config=None)",
     "Resolve prepared files to an existing or newly committed version."),
    ("stage_remote", "($self, volume, source, config=None)",
     "Stage files by reading ranged bytes from signed remote URLs."),
    ("commit_staged", "($self, volume, staged, commit_id=None, max_commit_retries=3, ref_name=None)",
     COMMIT_STAGED_DOC),
    ("download_bytes", "($self, volume, path, version_id=None, config=None)",
     "Download `path` from `volume` and return its bytes."),
    ("download_to_file", "($self, volume, remote_path, local_path, version_id=None, config=None)",
     "Download `remote_path` from `volume` and write it to `local_path`."),
    ("remove_files", "($self, volume, paths, max_commit_retries=3, ref_name=None)",
     "Remove `paths` from `volume`. `paths` items are `(path, recursive)`."),
    ("download_to_directory", "($self, volume, local_dir, version_id=None, config=None)",
     "Download every file in `volume` into `local_dir`, preserving paths."),
    ("create_volume", "($self, name, volume_type=None)", ""),
    ("get_volume", "($self, name, version_id=None, ref_name=None)", ""),
    ("list_volumes", "($self, limit=None, cursor=None, name_prefix=None, volume_kind=None)", ""),
    ("delete_volume", "($self, name)", ""),
    ("list_volume_versions", "($self, name, limit=None, cursor=None, ref_name=None)", ""),
    ("list_files", "($self, volume, path=None, version_id=None, ref_name=None, limit=None, cursor=None)", ""),
    ("create_ref", "($self, volume, name, from_version_id)", "Fork: create `name` at `from_version_id`."),
    ("list_refs", "($self, volume)", "List all refs (forks) of `volume`."),
    ("delete_ref", "($self, volume, name)", "Delete the ref `name`. Versions stay; only the pointer is dropped."),
    ("get_commit_status", "($self, volume, commit_id)", ""),
]


def test_client_methods_in_table_order():
    cls = _volume_native.VolumeNativeClient
    own = [name for name in vars(cls) if not name.startswith("__")]
    assert own == [name for name, _, _ in CLIENT_METHODS]
    for name, signature, doc in CLIENT_METHODS:
        method = getattr(cls, name)
        assert method.__text_signature__ == signature
        assert (method.__doc__ or "") == doc
