"""Stand-in for the speech-engine library's manifest module (outside the system).

Holds the model manifest records that the model store, the model service and the
publishing tool read: `ModelManifest` with its `DistributionManifest` entries and
their nested records. A manifest is one JSON object; `to_json` writes it back in the
same layout, so `from_path` of that text gives an equal manifest.
"""

from __future__ import annotations

import dataclasses
import json
import pathlib
from typing import Any, Mapping, Optional

__all__ = [
    "ArtifactSpec",
    "DistributionManifest",
    "InstallSpec",
    "LanguageSupport",
    "ManifestError",
    "ModelManifest",
    "RuntimeSpec",
    "SourceSpec",
    "SupportsSpec",
]


class ManifestError(ValueError):
    """A manifest document that does not describe a model."""


def _require_map(value: Any, where: str) -> Mapping[str, Any]:
    if not isinstance(value, Mapping):
        raise ManifestError(f"{where} 必须是对象")
    return value


def _text(data: Mapping[str, Any], key: str, where: str, *, required: bool = True,
          default: Optional[str] = None) -> Optional[str]:
    if key not in data or data[key] is None:
        if required:
            raise ManifestError(f"{where}.{key} 缺失")
        return default
    value = data[key]
    if not isinstance(value, str):
        raise ManifestError(f"{where}.{key} 必须是字符串")
    return value


def _texts(data: Mapping[str, Any], key: str, where: str) -> tuple:
    value = data.get(key)
    if value is None:
        return ()
    if isinstance(value, str) or not isinstance(value, (list, tuple)):
        raise ManifestError(f"{where}.{key} 必须是字符串列表")
    for item in value:
        if not isinstance(item, str):
            raise ManifestError(f"{where}.{key} 必须是字符串列表")
    return tuple(value)


def _plain(value: Any) -> Any:
    """Tuples become lists and records plain maps, for JSON output."""
    if dataclasses.is_dataclass(value):
        return {f.name: _plain(getattr(value, f.name)) for f in dataclasses.fields(value)}
    if isinstance(value, (list, tuple)):
        return [_plain(v) for v in value]
    if isinstance(value, Mapping):
        return {k: _plain(v) for k, v in value.items()}
    return value


@dataclasses.dataclass(frozen=True)
class SourceSpec:
    provider: str
    repo_id: Optional[str] = None
    revision: Optional[str] = None
    remote_path: Optional[str] = None
    include_patterns: tuple = ()

    @classmethod
    def from_dict(cls, data: Mapping[str, Any], where: str = "source") -> "SourceSpec":
        data = _require_map(data, where)
        return cls(
            provider=_text(data, "provider", where),
            repo_id=_text(data, "repo_id", where, required=False),
            revision=_text(data, "revision", where, required=False),
            remote_path=_text(data, "remote_path", where, required=False),
            include_patterns=_texts(data, "include_patterns", where),
        )


@dataclasses.dataclass(frozen=True)
class ArtifactSpec:
    kind: str
    size: Optional[int] = None
    sha256: Optional[str] = None
    archive_format: Optional[str] = None

    @classmethod
    def from_dict(cls, data: Mapping[str, Any], where: str = "artifact") -> "ArtifactSpec":
        data = _require_map(data, where)
        size = data.get("size")
        if size is not None and (isinstance(size, bool) or not isinstance(size, int) or size < 0):
            raise ManifestError(f"{where}.size 必须是非负整数或 null")
        return cls(
            kind=_text(data, "kind", where),
            size=size,
            sha256=_text(data, "sha256", where, required=False),
            archive_format=_text(data, "archive_format", where, required=False),
        )


@dataclasses.dataclass(frozen=True)
class InstallSpec:
    target_relpath: str = "payload"
    strip_top_level: bool = False
    extract: bool = False

    @classmethod
    def from_dict(cls, data: Mapping[str, Any], where: str = "install") -> "InstallSpec":
        data = _require_map(data, where)
        return cls(
            target_relpath=_text(data, "target_relpath", where, required=False,
                                 default="payload"),
            strip_top_level=bool(data.get("strip_top_level", False)),
            extract=bool(data.get("extract", False)),
        )


@dataclasses.dataclass(frozen=True)
class RuntimeSpec:
    entry_relpath: str
    path_type: str = "file"
    files: dict = dataclasses.field(default_factory=dict)
    required_files: tuple = ()
    defaults: dict = dataclasses.field(default_factory=dict)

    @classmethod
    def from_dict(cls, data: Mapping[str, Any], where: str = "runtime") -> "RuntimeSpec":
        data = _require_map(data, where)
        files = dict(_require_map(data.get("files") or {}, f"{where}.files"))
        for role, rel in files.items():
            if not isinstance(role, str) or not isinstance(rel, str):
                raise ManifestError(f"{where}.files 必须是字符串到字符串的映射")
        return cls(
            entry_relpath=_text(data, "entry_relpath", where),
            path_type=_text(data, "path_type", where, required=False, default="file"),
            files=files,
            required_files=_texts(data, "required_files", where),
            defaults=dict(_require_map(data.get("defaults") or {}, f"{where}.defaults")),
        )


@dataclasses.dataclass(frozen=True)
class SupportsSpec:
    platforms: tuple = ()
    providers: tuple = ()

    @classmethod
    def from_dict(cls, data: Mapping[str, Any], where: str = "supports") -> "SupportsSpec":
        data = _require_map(data or {}, where)
        return cls(platforms=_texts(data, "platforms", where),
                   providers=_texts(data, "providers", where))


@dataclasses.dataclass(frozen=True)
class LanguageSupport:
    source_language_codes: tuple = ()
    supports_auto_detect: bool = False

    @classmethod
    def from_dict(cls, data: Mapping[str, Any],
                  where: str = "language_support") -> "LanguageSupport":
        data = _require_map(data, where)
        return cls(source_language_codes=_texts(data, "source_language_codes", where),
                   supports_auto_detect=bool(data.get("supports_auto_detect", False)))


@dataclasses.dataclass(frozen=True)
class DistributionManifest:
    id: str
    engine: str
    loader: str
    format: str
    artifact: ArtifactSpec
    source: SourceSpec
    install: InstallSpec
    runtime: RuntimeSpec
    supports: SupportsSpec = SupportsSpec()
    language_support: Optional[LanguageSupport] = None

    @classmethod
    def from_dict(cls, data: Mapping[str, Any],
                  where: str = "distribution") -> "DistributionManifest":
        data = _require_map(data, where)
        dist_id = _text(data, "id", where)
        where = f"{where}[{dist_id}]"
        language = data.get("language_support")
        return cls(
            id=dist_id,
            engine=_text(data, "engine", where),
            loader=_text(data, "loader", where, required=False, default=""),
            format=_text(data, "format", where, required=False, default=""),
            artifact=ArtifactSpec.from_dict(data.get("artifact"), f"{where}.artifact"),
            source=SourceSpec.from_dict(data.get("source"), f"{where}.source"),
            install=InstallSpec.from_dict(data.get("install") or {}, f"{where}.install"),
            runtime=RuntimeSpec.from_dict(data.get("runtime"), f"{where}.runtime"),
            supports=SupportsSpec.from_dict(data.get("supports") or {}, f"{where}.supports"),
            language_support=None if language is None
            else LanguageSupport.from_dict(language, f"{where}.language_support"),
        )

    def to_dict(self) -> dict:
        return _plain(self)


@dataclasses.dataclass(frozen=True)
class ModelManifest:
    model_id: str
    kind: str
    family: str
    variant: str
    display_name: str
    description: str
    languages: tuple
    tasks: tuple
    default_distribution: Optional[str]
    tags: tuple
    distributions: tuple

    @classmethod
    def from_dict(cls, data: Mapping[str, Any]) -> "ModelManifest":
        data = _require_map(data, "manifest")
        model_id = _text(data, "model_id", "manifest")
        where = f"manifest[{model_id}]"
        raw = data.get("distributions")
        if not isinstance(raw, (list, tuple)):
            raise ManifestError(f"{where}.distributions 必须是列表")
        distributions = tuple(DistributionManifest.from_dict(d, f"{where}.distributions")
                              for d in raw)
        ids = [d.id for d in distributions]
        if len(set(ids)) != len(ids):
            raise ManifestError(f"{where}.distributions 的 id 重复")
        return cls(
            model_id=model_id,
            kind=_text(data, "kind", where),
            family=_text(data, "family", where, required=False, default=""),
            variant=_text(data, "variant", where, required=False, default=""),
            display_name=_text(data, "display_name", where, required=False, default=model_id),
            description=_text(data, "description", where, required=False, default=""),
            languages=_texts(data, "languages", where),
            tasks=_texts(data, "tasks", where),
            default_distribution=_text(data, "default_distribution", where, required=False),
            tags=_texts(data, "tags", where),
            distributions=distributions,
        )

    @classmethod
    def from_path(cls, path) -> "ModelManifest":
        text = pathlib.Path(path).read_text(encoding="utf-8")
        return cls.from_dict(json.loads(text))

    def to_dict(self) -> dict:
        return _plain(self)

    def to_json(self) -> str:
        return json.dumps(self.to_dict(), indent=2, ensure_ascii=False)

    def get_distribution(self, distribution_id: str) -> DistributionManifest:
        for distribution in self.distributions:
            if distribution.id == distribution_id:
                return distribution
        raise KeyError(f"模型 `{self.model_id}` 没有分发 `{distribution_id}`。")
