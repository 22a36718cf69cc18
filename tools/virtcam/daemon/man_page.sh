#!/bin/sh
# SPDX-License-Identifier: MIT
# Writes the manual page of tessra-virtcam from its own --help-all and --version, so that the
# page says what the program says, option for option and word for word.
#
#   man_page.sh OUTPUT COMMAND...
#
# COMMAND runs the built program (with an emulator in front when it is built for another
# machine). The usage line gives NAME and SYNOPSIS, the description's first paragraph
# DESCRIPTION, every group of options a subsection of OPTIONS (each option a tagged
# paragraph), and the rest of the description DETAILS; a paragraph that starts with a line
# like "Example:" is a section of its own. Indented lines stay as they are (no filling), the
# others are filled; the page is neither hyphenated nor justified, so every line of --help-all
# reads in the page as it reads there.
set -eu
[ $# -ge 2 ] || { echo "usage: man_page.sh OUTPUT COMMAND..." >&2; exit 2; }
output=$1
shift
tmp=$output.tmp
trap 'rm -f "$tmp" "$tmp.help"' EXIT
LC_ALL=C "$@" --help-all >"$tmp.help"
version=$(LC_ALL=C "$@" --version)
awk -v version="$version" '
# Text for troff: backslashes and hyphens escaped, a control character at the start of a line
# made plain.
function esc(s) {
    gsub(/\\/, "\\e", s)
    gsub(/-/, "\\-", s)
    if (s ~ /^[.\047]/)
        s = "\\&" s
    return s
}
# The page is written in parts (the head, the first paragraph, the options, the rest) and put
# together at the end, since --help-all gives the description after the options.
function out(s) { part[current] = part[current] s "\n" }
function fill() { if (nofill) { out(".fi"); out(".RE"); nofill = 0 } }
# One line of the description: indented lines unfilled, in an indented block.
function text(line) {
    if (line ~ /^ /) {
        if (!nofill) { out(".RS 2"); out(".nf"); nofill = 1 }
        sub(/^  /, "", line)
        out(esc(line))
    } else {
        fill()
        out(esc(line))
    }
}
function heading(line) { sub(/:$/, "", line); return line }
BEGIN { state = "usage"; split(version, v, " "); program = v[1]; current = "head" }
# The text is read twice: first into `lines`, so that a line can be told by the one after it.
NR == FNR { lines[FNR] = $0; next }
state == "usage" && /^Usage:$/ { next }
state == "usage" && /^  / {
    line = $0
    sub(/^ +/, "", line)
    summary = line
    sub(/^[^ ]* \[[^]]*\]( - )?/, "", summary)
    out(".TH " toupper(program) " 1 \"\" \"" esc(version) "\" \"User Commands\"")
    out(".nh")
    out(".ad l")
    out(".SH NAME")
    out(esc(program) (summary != "" ? " \\- " esc(summary) : ""))
    out(".SH SYNOPSIS")
    out(".B " esc(program))
    out("[\\fIOPTION\\fR...]")
    state = "summary"
    current = "summary"
    next
}
# A group of options: a heading ("Application Options:") right above an option.
/^[^ ]/ && lines[FNR + 1] ~ /^  +-/ && (state == "summary" || state == "options") {
    fill()
    current = "options"
    out(".SS \"" esc(heading($0)) "\"")
    state = "options"
    next
}
# A summary above the options (none today) goes into DESCRIPTION.
state == "summary" { if ($0 != "") text($0); next }
state == "options" && /^  +-/ {
    line = $0
    sub(/^ +/, "", line)
    name = line
    sub(/  .*$/, "", name)
    help = substr(line, length(name) + 1)
    sub(/^ +/, "", help)
    out(".TP")
    # The option in bold, its argument (after "=") in italics.
    if (index(name, "=")) {
        arg = substr(name, index(name, "=") + 1)
        name = substr(name, 1, index(name, "="))
        out("\\fB" esc(name) "\\fI" esc(arg) "\\fR")
    } else {
        out("\\fB" esc(name) "\\fR")
    }
    out(esc(help))
    next
}
# A continued option text, aligned under the text.
state == "options" && /^   / { line = $0; sub(/^ +/, "", line); out(esc(line)); next }
state == "options" && /^$/ { next }
state == "options" { state = "description"; current = "first"; paragraph_start = 1 }
state == "description" && /^$/ {
    fill()
    if (current == "first") current = "details"
    paragraph_start = 1
    pending_pp = 1
    next
}
state == "description" {
    if (paragraph_start && /^[A-Z][a-z]*:$/) {
        current = "details"
        out(".SH " toupper(heading($0)))
        pending_pp = 0
    } else {
        if (pending_pp && part[current] != "" && part[current] !~ /\.SH [A-Z]*\n$/)
            out(".PP")
        pending_pp = 0
        text($0)
    }
    paragraph_start = 0
}
END {
    fill()
    printf "%s", part["head"]
    if (part["summary"] part["first"] != "")
        printf ".SH DESCRIPTION\n%s%s", part["summary"], part["first"]
    if (part["options"] != "")
        printf ".SH OPTIONS\n%s", part["options"]
    if (part["details"] != "") {
        if (part["details"] !~ /^\.SH /)
            printf ".SH DETAILS\n"
        printf "%s", part["details"]
    }
}
' "$tmp.help" "$tmp.help" >"$tmp"
mv "$tmp" "$output"
