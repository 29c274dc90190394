"""The publishing tool's remote repository queries: listings and existence through the real
repository client against the local repository service, and the comparisons of a payload with
a listing."""

import hashlib
import re
import socket
import time

import pytest

from repo_publisher_hub import put_repo


@pytest.fixture
def rp():
    from quarlo_whisper.models import repo_publisher
    return repo_publisher


@pytest.fixture
def store(hub, tmp_path):
    """A folder of repositories that the local service serves to the real client."""
    folder = tmp_path / "store"
    folder.mkdir()
    hub.serve_store(folder)
    return folder


@pytest.fixture
def api(hub):
    from modelscope.hub.api import HubApi
    return HubApi()


def sha(data):
    return hashlib.sha256(data).hexdigest()


def record(path, data=None, **extra):
    out = {"Path": path, "Type": "blob"}
    if data is not None:
        out.update(Sha256=sha(data), Size=len(data))
    out.update(extra)
    return out


def test_listings_and_existence_through_the_client(rp, api, store):
    put_repo(store, "team/r", "master", {"a.bin": b"a", "sub/b.bin": b"bb", "README.md": b"r"})
    assert rp._list_remote_file_paths(api, "team/r", "master", None) == {
        "a.bin", "sub/b.bin", "README.md"}  # the folder entry "sub" is left out
    meta = rp._list_remote_file_meta(api, "team/r", "master", "secret")
    assert sorted(meta) == ["README.md", "a.bin", "sub/b.bin"]
    assert (meta["sub/b.bin"]["Sha256"], meta["sub/b.bin"]["Size"]) == (sha(b"bb"), 2)
    assert rp._repo_exists(api, "team/r", None) is True
    # A revision or repository that does not exist is an empty listing, never an error.
    assert rp._list_remote_file_paths(api, "team/r", "main", None) == set()
    assert rp._list_remote_file_meta(api, "team/none", "master", None) == {}
    assert rp._repo_exists(api, "team/none", None) is False


def test_a_failing_service_counts_as_empty(rp, hub):
    from modelscope.hub.api import HubApi
    with socket.socket() as probe:  # a port that nothing listens on once it is closed
        probe.bind(("127.0.0.1", 0))
        port = probe.getsockname()[1]
    api = HubApi(endpoint=f"https://127.0.0.1:{port}", max_retries=0)
    assert rp._list_remote_file_paths(api, "team/r", "master", None) == set()
    assert rp._list_remote_file_meta(api, "team/r", "master", None) == {}
    assert rp._repo_exists(api, "team/r", None) is False


class ScriptedApi:
    """A client whose answers the test chooses; records what it was asked."""

    def __init__(self, records=(), cookies_error=None):
        self.records, self.cookies_error, self.asked = list(records), cookies_error, []

    def get_cookies(self, access_token=None, cookies_required=False):
        self.asked.append(("get_cookies", access_token, cookies_required))
        if self.cookies_error:
            raise self.cookies_error
        return "jar"

    def get_model_files(self, repo_id, revision=None, recursive=False, use_cookies=False):
        self.asked.append(("get_model_files", repo_id, revision, recursive, use_cookies))
        return iter(self.records)


def test_listing_rules(rp):
    api = ScriptedApi([{"Path": "d", "Type": "tree"}, {"Path": "a"}, record("b"),
                       {"Path": "a", "Type": "blob", "Sha256": "later"}])
    assert rp._list_remote_file_paths(api, "team/r", "v1", "tok") == {"a", "b"}
    assert api.asked == [("get_cookies", "tok", False),
                         ("get_model_files", "team/r", "v1", True, "jar")]
    assert rp._list_remote_file_meta(api, "team/r", "v1", None)["a"]["Sha256"] == "later"
    # Cookies that cannot be had mean none; the listing still runs.
    api = ScriptedApi([record("a")], cookies_error=RuntimeError("no login"))
    assert rp._list_remote_file_paths(api, "team/r", "v1", None) == {"a"}
    assert api.asked[-1][-1] is False
    with pytest.raises(KeyError):
        rp._list_remote_file_meta(ScriptedApi([{"Type": "blob"}]), "team/r", "v1", None)
    with pytest.raises(TypeError):
        rp._list_remote_file_paths(api, "team/r", "v1", b"tok")


@pytest.fixture
def payloads(rp, tmp_path):
    """A single-file payload and a snapshot payload with their inspections."""
    single = tmp_path / "single"
    single.mkdir()
    (single / "model.bin").write_bytes(b"weights")
    tree = tmp_path / "tree"
    (tree / "b").mkdir(parents=True)
    (tree / "a.bin").write_bytes(b"aaa")
    (tree / "b" / "c.bin").write_bytes(b"cc")
    return {"file": (single, rp.inspect_payload(single)),
            "snapshot": (tree, rp.inspect_payload(tree))}


META = {"README.md": record("README.md", b"r"),
        "configuration.json": record("configuration.json", b"{}")}
SAME_TREE = {"a.bin": record("a.bin", b"aaa"), "b/c.bin": record("b/c.bin", b"cc")}


@pytest.mark.parametrize("kind, remote, exists, unchanged", [
    ("file", {}, False, False),
    ("file", {"model.bin": record("model.bin", b"weights")}, True, True),
    ("file", {"model.bin": record("model.bin", b"weightz")}, True, False),   # same size
    ("file", {"model.bin": record("model.bin", b"weights", Sha256=None)}, True, False),
    ("file", {"model.bin": record("model.bin", b"weights", Size=None)}, True, False),
    ("file", {"model.bin": record("model.bin", b"weights", Size="7")}, True, True),
    ("file", {"model.bin": record("model.bin", b"weights", Sha256=sha(b"weights").upper())},
     True, False),
    ("file", {"other.bin": record("other.bin", b"weights")}, False, False),
    ("snapshot", META, False, False),
    ("snapshot", {**SAME_TREE, **META}, True, True),
    ("snapshot", SAME_TREE, True, True),
    ("snapshot", {**SAME_TREE, "extra.bin": record("extra.bin", b"x")}, True, False),
    ("snapshot", {"a.bin": SAME_TREE["a.bin"]}, True, False),
    ("snapshot", {**SAME_TREE, "b/c.bin": record("b/c.bin", b"cd")}, True, False),
])
def test_comparisons(rp, payloads, kind, remote, exists, unchanged):
    folder, info = payloads[kind]
    assert rp._artifact_exists_remotely(info, remote) is exists
    assert rp._artifact_is_unchanged(info, folder, remote) is unchanged


def test_unreadable_remote_size_is_an_error(rp, payloads):
    folder, info = payloads["file"]
    with pytest.raises(ValueError):
        rp._artifact_is_unchanged(info, folder, {
            "model.bin": record("model.bin", b"weights", Size="seven")})
    # Only a record the comparison reaches is read.
    assert rp._artifact_is_unchanged(info, folder, {
        "model.bin": record("model.bin", b"weights"),
        "other.bin": record("other.bin", b"x", Size="seven")}) is True


def test_metadata_names_at_the_top_of_a_snapshot_never_match(rp, tmp_path):
    tree = tmp_path / "tree"
    (tree / "docs").mkdir(parents=True)
    (tree / "README.md").write_bytes(b"r")
    (tree / "docs" / "README.md").write_bytes(b"d")
    info = rp.inspect_payload(tree)
    remote = {"README.md": record("README.md", b"r"),
              "docs/README.md": record("docs/README.md", b"d")}
    assert rp._artifact_is_unchanged(info, tree, remote) is False
    (tree / "README.md").unlink()
    assert rp._artifact_is_unchanged(rp.inspect_payload(tree), tree, remote) is True


@pytest.mark.parametrize("requested, revisions, expected, listed", [
    ("main", {"master": {"model.bin": b"w"}}, "master", True),
    ("main", {"main": {"other.bin": b"o"}}, "main", False),
    ("main", {"main": {"other.bin": b"o"}, "master": {}}, "main", False),
    ("main", {"main": {}, "master": {"other.bin": b"o"}}, "master", True),
    ("main", {"main": {"model.bin": b"w"}, "master": {"model.bin": b"w"}}, "main", True),
    ("master", {"main": {"model.bin": b"w"}, "master": {"x.bin": b"o"}}, "master", False),
    ("v2", {"master": {"model.bin": b"w"}}, "v2", False),
])
def test_revision_resolution(rp, api, store, payloads, requested, revisions, expected, listed):
    for revision, files in revisions.items():
        put_repo(store, "team/r", revision, files)
    folder, info = payloads["file"]
    revision, files = rp._resolve_remote_revision_and_files(api, "team/r", requested, None, info)
    assert revision == expected
    if listed:
        assert set(files) == set(revisions[expected])
        assert all(files[p]["Path"] == p for p in files)  # the client's records themselves
    else:
        assert files == {}


def test_timestamp_slug(rp):
    before = time.strftime("%Y%m%d_%H%M%S")
    slug = rp._timestamp_slug()
    assert re.fullmatch(r"\d{8}_\d{6}", slug)
    assert before <= slug <= time.strftime("%Y%m%d_%H%M%S")
