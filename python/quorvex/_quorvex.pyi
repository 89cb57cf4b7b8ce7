# The extension behind the quorvex package; the package's own names are
# annotated in its modules.
from typing import Any, Callable, Dict, List, Optional, Tuple

import numpy as np

__version__: str
PATCH_SIDE: int

class Cancelled(Exception): ...

class Options:
    """The options of one detect run, shared by detect, detect_slabs and detect_path."""

    threads: int
    reference: bool
    keep_patches: bool
    memory_budget: int
    progress: Optional[Callable[[int, str, int, Optional[str], float], Any]]
    ticks: bool
    def __init__(
        self,
        *,
        threads: int = 0,
        reference: bool = False,
        keep_patches: bool = False,
        memory_budget: int = 0,
        progress: Optional[Callable[[int, str, int, Optional[str], float], Any]] = None,
        ticks: bool = False,
    ) -> None: ...

def detect(volume: np.ndarray, options: Options) -> Dict[str, Optional[np.ndarray]]: ...
def detect_slabs(
    x: int, y: int, z: int, read: Callable[[int, int], np.ndarray], options: Options
) -> Dict[str, Optional[np.ndarray]]: ...
def detect_path(path: str, options: Options) -> Tuple[Dict[str, Optional[np.ndarray]], Optional[np.ndarray]]: ...
def load(path: str) -> Tuple[np.ndarray, Optional[np.ndarray]]: ...
def write_keypoints(path: str, xyz: np.ndarray, scale: np.ndarray) -> None: ...
def read_keypoints(path: str) -> Dict[str, Optional[np.ndarray]]: ...
def write_whole_file(path: str, data: bytes) -> None: ...
def remove_abandoned_temporaries(paths: List[str]) -> int: ...

class RegistrationError(RuntimeError): ...

DESCRIPTOR_SIZE: int

def describe(volume: np.ndarray, affine: np.ndarray, xyz: np.ndarray, scale: np.ndarray, is_maximum: np.ndarray,
             threads: int, limit: int) -> Dict[str, Any]: ...
def match(fixed: Dict[str, Any], moving: Dict[str, Any], ratio: float, mutual: bool, scale_ratio: float,
          threads: int) -> Tuple[np.ndarray, np.ndarray]: ...
def register(fixed: np.ndarray, fixed_affine: np.ndarray, moving: np.ndarray, moving_affine: np.ndarray, model: str,
             refine: bool, threads: int, ratio: float,
             progress: Optional[Callable[[str, float], Any]] = ...) -> Dict[str, Any]: ...
def resample(moving: np.ndarray, moving_affine: np.ndarray, x: int, y: int, z: int, fixed_affine: np.ndarray,
             affine: np.ndarray, threads: int) -> np.ndarray: ...
def write_transform_files(affine: np.ndarray, itk: Optional[str], elastix: Optional[str],
                          grid_shape: Optional[List[int]], grid_affine: Optional[np.ndarray]) -> None: ...
def registration_keypoints(volume: np.ndarray, upsample: Optional[bool], threads: int) -> Dict[str, np.ndarray]: ...
