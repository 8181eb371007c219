"""Check the built site as a reader's browser sees it.

Usage: ``python docs/check_site.py docs/_build/html``

1. Every internal link of every page leads to a file of the site, and to an element
   of that page when it names one (``page.html#anchor``); every image a page shows
   is a file of the site.
2. Headless Chromium (Debian's ``chromium``, driven through ``chromedriver`` by
   Selenium) opens the home page, the gallery, one example and the API page of
   ``kvro.fit`` from a local server, and fails on any console error (a script error
   or a resource that did not load) or an image that did not load; then it searches
   the site for "fit" and fails on an empty result.

Exits non-zero with one line per problem; a browser that cannot start is a problem,
never a skip.
"""

from __future__ import annotations

import functools
import http.server
import shutil
import sys
import threading
from html.parser import HTMLParser
from pathlib import Path
from urllib.parse import unquote, urlsplit

PAGES = [
    "index.html",
    "auto_examples/index.html",
    "auto_examples/plot_calibration.html",
    "api/generated/kvro.fit.html",
]
SEARCH = "search.html?q=fit"


class Page(HTMLParser):
    """The ids, links and image sources of one HTML file."""

    def __init__(self) -> None:
        super().__init__()
        self.ids: set[str] = set()
        self.links: list[str] = []
        self.images: list[str] = []

    def handle_starttag(self, tag: str, attrs: list[tuple[str, str | None]]) -> None:
        a = dict(attrs)
        for key in ("id", "name"):
            if a.get(key):
                self.ids.add(a[key] or "")
        if tag == "a" and a.get("href"):
            self.links.append(a["href"] or "")
        if tag == "img" and a.get("src"):
            self.images.append(a["src"] or "")


@functools.cache
def parse(path: Path) -> Page:
    page = Page()
    page.feed(path.read_text(encoding="utf-8", errors="replace"))
    return page


def check_links(root: Path) -> list[str]:
    problems = []
    pages = sorted(root.rglob("*.html"))
    for path in pages:
        page = parse(path)
        where = path.relative_to(root)
        for ref, kind in [(h, "link") for h in page.links] + [(s, "image") for s in page.images]:
            parts = urlsplit(ref)
            if parts.scheme or parts.netloc or ref.startswith(("mailto:", "javascript:")):
                continue  # another site: not ours to check offline
            target = (path.parent / unquote(parts.path)).resolve() if parts.path else path
            if target.is_dir():
                target = target / "index.html"
            if not target.is_file():
                problems.append(f"{where}: broken {kind} {ref}")
            elif parts.fragment and target.suffix == ".html":
                if unquote(parts.fragment) not in parse(target).ids:
                    problems.append(f"{where}: link {ref} names no element of its page")
    print(f"links: {len(pages)} pages checked", file=sys.stderr)
    return problems


class _Quiet(http.server.SimpleHTTPRequestHandler):
    def log_message(self, *args: object) -> None:
        pass


def serve(root: Path) -> tuple[http.server.ThreadingHTTPServer, str]:
    """The site on a free port of the loopback address, served from a thread."""
    handler = functools.partial(_Quiet, directory=str(root))
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server, f"http://127.0.0.1:{server.server_address[1]}/"


def browser():  # type: ignore[no-untyped-def]
    from selenium import webdriver
    from selenium.webdriver.chrome.service import Service

    binary, driver = shutil.which("chromium"), shutil.which("chromedriver")
    if not binary or not driver:
        raise SystemExit(
            "check_site: chromium and chromedriver are needed "
            "(apt-get install -y chromium chromium-driver)"
        )
    options = webdriver.ChromeOptions()
    options.binary_location = binary
    for arg in ("--headless=new", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage"):
        options.add_argument(arg)
    options.set_capability("goog:loggingPrefs", {"browser": "ALL"})
    return webdriver.Chrome(service=Service(driver), options=options)


def check_in_browser(base: str) -> list[str]:
    from selenium.webdriver.common.by import By
    from selenium.webdriver.support.ui import WebDriverWait

    problems = []
    driver = browser()
    try:
        driver.set_page_load_timeout(30)
        for page in PAGES:
            driver.get(base + page)
            WebDriverWait(driver, 10).until(
                lambda d: d.execute_script("return document.readyState") == "complete"
            )
            for entry in driver.get_log("browser"):
                if entry["level"] == "SEVERE":
                    problems.append(f"{page}: console error: {entry['message']}")
            broken = driver.execute_script(
                "return Array.from(document.images)"
                ".filter(i => !(i.complete && i.naturalWidth > 0)).map(i => i.src)"
            )
            problems += [f"{page}: image did not load: {src}" for src in broken]
            if not driver.find_elements(By.CSS_SELECTOR, "h1"):
                problems.append(f"{page}: no heading: the page did not render")
        driver.get(base + SEARCH)
        try:
            # Sphinx's search states "Search finished, found N pages" when it is done.
            WebDriverWait(driver, 20).until(
                lambda d: "finished" in d.find_element(By.ID, "search-results").text
            )
            hits = driver.find_elements(By.CSS_SELECTOR, "#search-results li")
            if not hits:
                raise ValueError("no results")
            print(f"browser: search for 'fit' found {len(hits)} pages", file=sys.stderr)
        except Exception:  # noqa: BLE001 - a timeout here is the failure being checked
            problems.append("search for 'fit' found nothing")
        problems += [
            f"search: console error: {e['message']}"
            for e in driver.get_log("browser")
            if e["level"] == "SEVERE"
        ]
    finally:
        driver.quit()
    print(f"browser: {len(PAGES)} pages and the search checked", file=sys.stderr)
    return problems


def main() -> int:
    root = Path(sys.argv[1] if len(sys.argv) > 1 else "docs/_build/html").resolve()
    missing = [p for p in ["index.html", *PAGES] if not (root / p).is_file()]
    if missing:
        print(f"check_site: {root} lacks {', '.join(missing)}: build it first", file=sys.stderr)
        return 1
    problems = check_links(root)
    server, base = serve(root)
    try:
        problems += check_in_browser(base)
    finally:
        server.shutdown()
    for p in problems:
        print(f"check_site: {p}", file=sys.stderr)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
