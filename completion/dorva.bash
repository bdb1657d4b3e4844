# bash completion for dorva(1)                             -*- shell-script -*-
#
# dorva's options carry their value in the same argument (-c100, -tname,
# -P/some/dir), so a value is completed behind its option letter. A -c size
# may end in a unit, K (the default), M or G; -t- is standard output. After
# "--" every word is a file argument.

# Adds to COMPREPLY the names that complete the value $2 of the option $1:
# files, or with $3 = -d directories only, quoted for the command line. A
# directory gets a "/" and no blank after it, so that it can be completed
# further.
_dorva_value()
{
    local name names
    mapfile -t names < <(compgen "$3" -- "$2")
    for name in "${names[@]}"; do
        if [[ -d $name ]]; then
            COMPREPLY+=("$1$(printf %q "$name")/")
        else
            COMPREPLY+=("$1$(printf %q "$name")")
        fi
    done
    if [[ ${#COMPREPLY[@]} -eq 1 && ${COMPREPLY[0]} == */ ]]; then
        compopt -o nospace 2>/dev/null
    fi
}

_dorva()
{
    local cur=${COMP_WORDS[COMP_CWORD]}
    COMPREPLY=()

    # After "--" every word is a file, even one that begins with "-".
    local i
    for ((i = 1; i < COMP_CWORD; i++)); do
        if [[ ${COMP_WORDS[i]} == -- ]]; then
            compopt -o filenames 2>/dev/null
            mapfile -t COMPREPLY < <(compgen -f -- "$cur")
            return
        fi
    done

    case $cur in
        -t-)  # the rebuilt data to standard output
            COMPREPLY=(-t-)
            ;;
        -[td]?*)  # target name, device: any file
            _dorva_value "${cur:0:2}" "${cur:2}" -f
            ;;
        -[pP]?*)  # cut-file directory
            _dorva_value "${cur:0:2}" "${cur:2}" -d
            ;;
        -c*[0-9])  # a size: its units
            COMPREPLY=("${cur}K" "${cur}M" "${cur}G")
            ;;
        -[cSr]?*)  # a stem, a size that has its unit, a number of recovery files: nothing to offer
            ;;
        -*)
            mapfile -t COMPREPLY < <(compgen -W '-c -r -v -V -q -Q -f -t -d -p -S -P -h --list --check --repair --help --version' -- "$cur")
            # An option that takes a value is followed by it, not by a blank.
            if [[ ${#COMPREPLY[@]} -eq 1 && ${COMPREPLY[0]} == -[crtdpSP] ]]; then
                compopt -o nospace 2>/dev/null
            fi
            ;;
        *)
            # Cut files and recovery files to stitch when there are any,
            # else any file to chop.
            compopt -o filenames 2>/dev/null
            local cutfiles
            mapfile -t cutfiles < <(compgen -f -X '!*.[dD][vV][pPrR]' -- "$cur")
            if [[ ${#cutfiles[@]} -gt 0 ]]; then
                mapfile -t COMPREPLY < <(compgen -d -- "$cur")
                COMPREPLY+=("${cutfiles[@]}")
            else
                mapfile -t COMPREPLY < <(compgen -f -- "$cur")
            fi
            ;;
    esac
} &&
    complete -F _dorva dorva

# ex: filetype=sh
