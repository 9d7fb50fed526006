#!/usr/bin/env python3
"""Turns // comments into /* */ comments (the tree's one comment style).

Usage: comment_style.py [--check] FILE...

A run of whole-line // comments at one indentation becomes one block:
    /* first
     * second */
A // comment after code becomes /* text */. String, character and raw-string
literals are left alone. A comment holding */ is left as it is and reported.
"""
import re, sys

def scan_line_comment(line, state):
    """Returns (index of // outside literals or -1, new state). state: None or ('block',) or ('raw', delim)."""
    i = 0; n = len(line)
    while i < n:
        if state is not None:
            if state[0] == 'block':
                j = line.find('*/', i)
                if j < 0: return -1, state
                i = j + 2; state = None; continue
            if state[0] == 'raw':
                end = ')' + state[1] + '"'
                j = line.find(end, i)
                if j < 0: return -1, state
                i = j + len(end); state = None; continue
        c = line[i]
        if line.startswith('//', i): return i, None
        if line.startswith('/*', i): state = ('block',); i += 2; continue
        m = re.match(r'(?:u8|u|U|L)?R"([^()\\ ]{0,16})\(', line[i:])
        if m and (i == 0 or not (line[i-1].isalnum() or line[i-1] == '_')):
            state = ('raw', m.group(1)); i += m.end(); continue
        if c == '"' or (c == "'" and not (i > 0 and line[i-1].isalnum())):
            q = c; i += 1
            while i < n and line[i] != q:
                if line[i] == '\\': i += 1
                i += 1
            i += 1; continue
        i += 1
    return -1, state

def convert(text, path):
    lines = text.split('\n')
    out = []; state = None; i = 0; changed = False
    while i < len(lines):
        line = lines[i]
        pos, nstate = scan_line_comment(line, state)
        if pos >= 0 and line[:pos].strip() == '' and state is None:
            indent = line[:pos]
            run = []
            j = i
            while j < len(lines):
                l = lines[j]
                p, st = scan_line_comment(l, None)
                if p >= 0 and l[:p].strip() == '' and l[:p] == indent:
                    run.append(l[p+2:]); j += 1
                else: break
            bodies = [r[1:] if r.startswith(' ') else r for r in run]
            if any('*/' in b for b in bodies) or any(r.startswith('/') for r in run):
                print(f"{path}:{i+1}: left as //", file=sys.stderr)
                out.extend(lines[i:j]); i = j; continue
            # drop trailing empty comment lines
            if len(bodies) == 1:
                out.append(f"{indent}/* {bodies[0].rstrip()} */" if bodies[0].strip() else f"{indent}/* */")
            else:
                for k, b in enumerate(bodies):
                    b = b.rstrip()
                    if k == 0: s = f"{indent}/* {b}".rstrip()
                    else: s = (f"{indent} * {b}" if b else f"{indent} *")
                    if k == len(bodies) - 1: s = s + " */"
                    out.append(s)
            changed = True
            i = j; state = None; continue
        if pos >= 0:
            body = line[pos+2:]
            if '*/' in body or body.startswith('/'):
                print(f"{path}:{i+1}: left as //", file=sys.stderr); out.append(line)
            else:
                out.append(line[:pos] + '/* ' + body.strip() + ' */'); changed = True
            state = None
        else:
            out.append(line); state = nstate
        i += 1
    return '\n'.join(out), changed

check = len(sys.argv) > 1 and sys.argv[1] == '--check'
status = 0
for path in sys.argv[2 if check else 1:]:
    with open(path) as f: text = f.read()
    new, changed = convert(text, path)
    if changed and check:
        print(f"{path}: holds // comments (run scripts/format)", file=sys.stderr)
        status = 1
    elif changed:
        with open(path, 'w') as f: f.write(new)
sys.exit(status)
