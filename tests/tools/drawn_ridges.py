"""A drawn print for the tools' checks of ridge comparisons."""
import numpy as np
from scipy import ndimage


def drawn_print(size=260, period=9.0, seed=7):
    """Ridges on arcs about a centre off the print, bent by a smooth seeded
    phase field so that no turn or shift but the true one maps the print
    onto itself (plain arcs match themselves turned about their centre);
    another seed bends them another way (another finger)."""
    y, x = np.mgrid[0:size, 0:size].astype(np.float64)
    r = np.hypot(y + 140.0, x - 60.0)
    phase = ndimage.gaussian_filter(np.random.default_rng(seed).standard_normal((size, size)), 14)
    phase *= 9.0 / phase.std()
    return 128 + 90 * np.sin(2 * np.pi * r / period + phase)
