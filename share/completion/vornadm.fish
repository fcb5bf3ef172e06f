# fish completion for vornadm.
#
# The candidates come from the tool itself (`vornadm __complete`), read from
# the same command table as its help, so a new command or flag completes
# without a change here. Where the tool offers nothing (a flag's value, a
# folder), fish completes file names, unless the tool says with the line
# "<tab>nofiles" that they do not fit (where an app's name goes).
function __vornadm_complete
    set -l words (commandline -opc)
    set -l prog $words[1]
    set -e words[1]
    set -l cur (commandline -ct)
    set -l lines ($prog __complete -- $words "$cur" 2>/dev/null)
    set -l candidates
    # Guarded: `string` without arguments would read standard input.
    if set -q lines[1]
        set candidates (string match -v -- \t'*' $lines)
    end
    if set -q candidates[1]
        printf '%s\n' $candidates
    else if not contains -- \tnofiles $lines
        __fish_complete_path "$cur"
    end
end
complete -c vornadm -f -a '(__vornadm_complete)'
