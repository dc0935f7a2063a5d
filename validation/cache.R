# The value of `expr` kept in an .rds file of `dir` under `key` and read back on the next
# run, so that a study interrupted or extended does not refit what it has; `dir` "" keeps
# nothing.
cached <- function(key, expr, dir = cache_dir) {
  if (!nzchar(dir)) return(force(expr))
  dir.create(dir, showWarnings = FALSE, recursive = TRUE)
  path <- cache_path(key, dir)
  if (file.exists(path)) return(readRDS(path))
  value <- force(expr)
  saveRDS(value, path)
  value
}

cache_path <- function(key, dir) {
  file.path(dir, paste0(gsub("[^A-Za-z0-9._-]", "_", key), ".rds"))
}

# Whether every one of `keys` has its value in `dir`.
all_cached <- function(keys, dir = cache_dir) {
  nzchar(dir) && all(file.exists(cache_path(keys, dir)))
}
