"""The one-line progress bar that the archive opener's scan and the
marivue command draw on standard error."""

WIDTH = 30


def bar_text(label, done, total):
    """The bar's line, from a carriage return: label, the bar, done/total."""
    filled = WIDTH * done // max(total, 1)
    return f"\r{label} [{'#' * filled}{'.' * (WIDTH - filled)}] {done}/{total}"
