# Driving the app in headless Chromium: the app runs in its own R process (the installed
# korvane, as a user starts it), the browser through chromote.

app_chromium <- function() {
  found <- c(Sys.getenv("CHROMOTE_CHROME"), "/usr/bin/chromium", "/usr/bin/chromium-browser",
             Sys.which(c("chromium", "chromium-browser", "google-chrome")))
  found <- found[nzchar(found) & file.exists(found)]
  if (length(found)) found[[1L]] else ""
}

# Skips a browser test where the machine has no browser or misses the app's packages,
# except where KORVANE_REQUIRE_BROWSER=true (the test job, tools/test.sh): there that is a failure. The
# sanitizer run turns them off (KORVANE_BROWSER_TESTS=off): Chromium does not start with
# the sanitizer runtime preloaded, and the app has no compiled code of its own.
skip_without_browser <- function() {
  # end-to-end runs of the app: long checks
  skip_if_not_long()
  skip_if_browser_off()
  needed <- c("chromote", "agridat", korvane:::app_packages)
  missing <- needed[!vapply(needed, requireNamespace, logical(1), quietly = TRUE)]
  why <- if (!nzchar(app_chromium())) "no Chromium found" else if (length(missing)) {
    paste("missing", paste(missing, collapse = ", "))
  }
  if (is.null(why)) return(invisible())
  if (identical(Sys.getenv("KORVANE_REQUIRE_BROWSER"), "true")) {
    stop("The browser tests cannot run (", why, ") but KORVANE_REQUIRE_BROWSER=true.")
  }
  testthat::skip(paste("browser tests:", why))
}

skip_if_browser_off <- function() {
  if (identical(Sys.getenv("KORVANE_BROWSER_TESTS"), "off")) {
    testthat::skip("browser tests: turned off (KORVANE_BROWSER_TESTS=off)")
  }
}

app_free_port <- function() {
  for (port in sample(20000:40000, 50)) {
    free <- tryCatch({
      server <- serverSocket(port)
      close(server)
      TRUE
    }, error = function(e) FALSE)
    if (free) return(port)
  }
  stop("no free port found")
}

# The app in a background R process; stopped when `env` (the test) ends.
app_start <- function(env = parent.frame(), ...) {
  port <- app_free_port()
  log <- tempfile("korvane-app", fileext = ".log")
  process <- callr::r_bg(function(port, ...) {
    korvane::run_app(port = port, launch.browser = FALSE, ...)
  }, args = list(port = port, ...), libpath = .libPaths(), stdout = log, stderr = "2>&1",
  supervise = TRUE)
  withr::defer(if (process$is_alive()) process$kill_tree(), envir = env)
  url <- sprintf("http://127.0.0.1:%d", port)
  for (i in 1:240) {
    # the warning of a refused connection is muffled, not caught: leaving R's socket code
    # at the warning would leave a half-made connection in R's table
    up <- tryCatch({
      con <- suppressWarnings(socketConnection("127.0.0.1", port, open = "r+", timeout = 1))
      close(con)
      TRUE
    }, error = function(e) FALSE)
    if (up) return(list(url = url, process = process, log = log))
    if (!process$is_alive()) break
    Sys.sleep(0.25)
  }
  stop("the app did not start: ", paste(readLines(log, warn = FALSE), collapse = "\n"))
}

# A new headless Chromium with an empty profile, and a tab on the app.
app_browser <- function(url, env = parent.frame()) {
  chrome <- chromote::Chrome$new(path = app_chromium(), args = c(
    "--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
    "--disable-background-networking", "--disable-component-update", "--disable-sync",
    paste0("--user-data-dir=", tempfile("korvane-chromium"))))
  browser <- chromote::Chromote$new(browser = chrome)
  # a loaded machine answers slowly; the waits below say what they wait for
  browser$default_timeout <- 120
  withr::defer(try(browser$close(), silent = TRUE), envir = env)
  tab <- browser$new_session(width = 1400, height = 1000)
  dialogs <- new.env()
  dialogs$opened <- character(0)
  tab$Page$enable()
  tab$Page$javascriptDialogOpening(callback_ = function(event) {
    dialogs$opened <- c(dialogs$opened, event$message)
    tab$Page$handleJavaScriptDialog(accept = TRUE, wait_ = FALSE)
  })
  tab$Page$navigate(url)
  page <- list(tab = tab, dialogs = dialogs)
  app_wait(page, "typeof Shiny !== 'undefined' && Shiny.shinyapp && Shiny.shinyapp.isConnected()")
  page
}

app_js <- function(page, code) {
  out <- page$tab$Runtime$evaluate(code, returnByValue = TRUE, awaitPromise = TRUE)
  if (!is.null(out$exceptionDetails)) stop("JavaScript failed: ", code)
  out$result$value
}

# Waits until `condition` (JavaScript) holds; fails with `what` after `timeout` seconds.
app_wait <- function(page, condition, timeout = 60, what = condition) {
  ends <- Sys.time() + timeout
  while (Sys.time() < ends) {
    if (isTRUE(tryCatch(app_js(page, condition), error = function(e) FALSE))) {
      return(invisible(TRUE))
    }
    Sys.sleep(0.2)
  }
  shown <- tryCatch(substr(app_text(page, "body"), 1L, 1500L), error = function(e) "")
  stop("timed out waiting for ", what, "; the page shows:\n", shown)
}

app_text <- function(page, selector) {
  app_js(page, sprintf("(function(){var e=document.querySelector(%s);return e?e.innerText:'';})()",
                       encodeString(selector, quote = "'")))
}

app_upload <- function(page, file, input = "#file") {
  doc <- page$tab$DOM$getDocument()
  node <- page$tab$DOM$querySelector(doc$root$nodeId, input)
  page$tab$DOM$setFileInputFiles(files = list(normalizePath(file)), nodeId = node$nodeId)
}

app_click <- function(page, selector) {
  app_js(page, sprintf("document.querySelector(%s).click()", encodeString(selector, quote = "'")))
}

# Clicks the download links `selectors` at once and returns the files the browser saved, once
# each is whole: Chromium writes a download to a .crdownload file and renames it when done.
app_downloads <- function(page, selectors, timeout = 240) {
  folder <- tempfile("downloads")
  dir.create(folder)
  page$tab$Browser$setDownloadBehavior(behavior = "allow", downloadPath = folder)
  for (selector in selectors) app_click(page, selector)
  ends <- Sys.time() + timeout
  while (Sys.time() < ends) {
    saved <- list.files(folder)
    if (length(saved) == length(selectors) && !any(grepl("crdownload$", saved))) {
      return(file.path(folder, saved))
    }
    Sys.sleep(0.2)
  }
  stop("the downloads did not arrive; the folder has: ", paste(list.files(folder), collapse = ", "))
}

app_select <- function(page, id, value) {
  app_js(page, sprintf("$('#%s')[0].selectize.setValue(%s)", id,
                       encodeString(value, quote = "'")))
}

# R's own error texts, which the page must never show.
app_raw_error <- "Error in |Error:|Execution halted|Traceback|\\(converted from warning\\)"
