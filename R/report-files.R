# Files reach the user's folder whole or not at all. They are written into a staging
# folder inside the destination folder (the same file system, so that a move is a
# rename), and moved into place only once every one of them is written. Files they
# replace are set aside in the staging folder first and put back if a move fails, so
# that a failed write never leaves a mixture of old and new files, and nothing beside
# them (a `_files` folder, the user's other files) is touched.

# The destination folder, created when missing, and a staging folder inside it. The
# caller removes the stage on exit with drop_stage(), which also removes a destination
# folder created here unless the files were committed.
stage_files <- function(dir, arg, call = parent.frame()) {
  existed <- dir.exists(dir)
  if (!existed) {
    attempt_file(dir.create(dir, recursive = TRUE) || dir.exists(dir), dir,
                 "create the folder", arg, call)
  }
  staging <- tempfile(".korvane-", tmpdir = dir)
  attempt_file(dir.create(staging), dir, "write to the folder", arg, call)
  stage <- new.env(parent = emptyenv())
  stage$dir <- dir
  stage$path <- staging
  stage$created <- !existed
  stage
}

drop_stage <- function(stage) {
  unlink(stage$path, recursive = TRUE)
  if (stage$created && length(list.files(stage$dir, all.files = TRUE, no.. = TRUE)) == 0L) {
    unlink(stage$dir, recursive = TRUE)
  }
}

# Write one file of a stage: `write(file)` writes it to its staging path. Returns the
# staging path.
stage_file <- function(stage, name, write, arg, call = parent.frame()) {
  staged <- file.path(stage$path, name)
  attempt_file(write(staged), file.path(stage$dir, name), "write", arg, call)
  staged
}

# Move the staged files to their names in the destination folder. Every destination is
# checked first (not a folder, writable when it exists); the files they replace are set
# aside and restored if a move fails.
commit_stage <- function(stage, staged, arg, call = parent.frame()) {
  targets <- file.path(stage$dir, basename(staged))
  for (target in targets) check_replaceable(target, arg, call)
  aside <- file.path(stage$path, paste0(".old-", basename(staged)))
  present <- file.exists(targets)
  moved <- rep(FALSE, length(targets))
  undo <- function() {
    unlink(targets[moved])
    file.rename(aside[present & file.exists(aside)], targets[present & file.exists(aside)])
  }
  for (k in seq_along(targets)) {
    ok <- (!present[k] || file.rename(targets[k], aside[k])) &&
      file.rename(staged[k], targets[k])
    moved[k] <- ok
    if (!ok) {
      undo()
      attempt_file(FALSE, targets[k], "replace", arg, call)
    }
  }
  stage$created <- FALSE
  invisible(targets)
}

check_replaceable <- function(target, arg, call) {
  if (dir.exists(target)) {
    cli::cli_abort(c("Could not write {.file {target}}: a folder of that name is in the way.",
                     "i" = "Rename or move that folder, or choose another {.arg {arg}}.",
                     "i" = "Nothing was written."), call = call)
  }
  if (file.exists(target) && file.access(target, 2L) != 0L) {
    cli::cli_abort(c("Could not replace {.file {target}}: the file is read-only.",
                     "i" = "Make it writable, or choose another {.arg {arg}}.",
                     "i" = "Nothing was written."), call = call)
  }
}

# Evaluate a file operation that returns FALSE or stops when it cannot be done, and stop
# with the path and the system's reason (R often gives it in a warning before a vaguer
# error, such as "cannot open file 'x': Permission denied" before "cannot open the
# connection").
attempt_file <- function(expr, path, what, arg, call) {
  reason <- NULL
  ok <- tryCatch(withCallingHandlers(expr, warning = function(w) {
    reason <<- c(reason, conditionMessage(w))
    invokeRestart("muffleWarning")
  }), error = function(e) {
    reason <<- c(reason, conditionMessage(e))
    FALSE
  })
  if (!isFALSE(ok)) {
    for (message in reason) warning(message, call. = FALSE)
    return(invisible(ok))
  }
  why <- if (length(reason)) reason[[1L]] else "The system refused."
  cli::cli_abort(c("Could not {what} {.file {path}}.", "x" = "{why}",
                   "i" = "Check that the folder exists and can be written, or choose \\
                          another {.arg {arg}}.", "i" = "Nothing was written."), call = call)
}
