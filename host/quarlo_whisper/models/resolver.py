"""Stand-in for the speech-engine library's distribution resolver (outside the system).

`resolve_distribution` picks one distribution of a catalog model: the one named by
`distribution` when given, else among those of `engine` (when given) the one that
supports `provider` (when one other than "auto" is given), preferring the model's
default distribution, then manifest order.
"""

from __future__ import annotations

import dataclasses
from typing import Optional

from .builtin_catalog import get_model_manifest
from .manifest import DistributionManifest, ModelManifest

__all__ = ["ResolvedDistribution", "resolve_distribution"]


@dataclasses.dataclass(frozen=True)
class ResolvedDistribution:
    manifest: ModelManifest
    distribution: DistributionManifest


def resolve_distribution(model_id: str, *, distribution: Optional[str] = None,
                         engine: Optional[str] = None, provider: Optional[str] = None,
                         catalog_dir=None) -> ResolvedDistribution:
    manifest = get_model_manifest(model_id, catalog_dir=catalog_dir)
    if distribution is not None:
        chosen = manifest.get_distribution(distribution)
        if engine is not None and chosen.engine != engine:
            raise ValueError(
                f"模型 `{model_id}` 的分发 `{distribution}` 不属于引擎 `{engine}`。")
        return ResolvedDistribution(manifest=manifest, distribution=chosen)

    candidates = list(manifest.distributions)
    if engine is not None:
        candidates = [d for d in candidates if d.engine == engine]
        if not candidates:
            raise ValueError(f"模型 `{model_id}` 没有引擎 `{engine}` 的分发。")
    if provider and provider.strip().lower() != "auto":
        wanted = provider.strip().lower()
        supporting = [d for d in candidates if wanted in d.supports.providers]
        if supporting:
            candidates = supporting
    if not candidates:
        raise ValueError(f"模型 `{model_id}` 没有可用的分发。")
    for candidate in candidates:
        if candidate.id == manifest.default_distribution:
            return ResolvedDistribution(manifest=manifest, distribution=candidate)
    return ResolvedDistribution(manifest=manifest, distribution=candidates[0])
