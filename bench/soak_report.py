#!/usr/bin/python3
"""Figures of a bench/soak.sh run: reads the folder the run wrote, prints a Markdown section and
writes plot.gp (for gnuplot, making soak.png), samples.dat and reconnects.tsv next to the logs.

    soak_report.py OUT_DIR
"""
import os
import sys

out = sys.argv[1]
# A label tells runs apart in bench/RESULTS.md and names their plot and outage list.
label = sys.argv[2] if len(sys.argv) > 2 else ''
suffix = '-' + label if label else ''
WARMUP = 600  # the fit of growth leaves out the first ten minutes


def read_lines(name):
    path = os.path.join(out, name)
    return open(path).read().splitlines() if os.path.exists(path) else []


run = dict(kv.split('=', 1) for line in read_lines('run.txt')[:1] for kv in line.split())
run_lines = read_lines('run.txt')

# ---- samples
samples, before, after = [], {}, {}
columns = (read_lines('samples.csv')[:1] or [''])[0].split(',')
for line in read_lines('samples.csv')[1:]:
    if line.startswith('# after:'):
        after = dict(kv.split('=') for kv in line[len('# after:'):].split())
    elif line.startswith('# before:'):
        before = dict(kv.split('=') for kv in line[len('# before:'):].split())
    elif line and not line.startswith('#'):
        v = line.split(',')
        samples.append({'epoch': float(v[0]), 't': float(v[1]), 'fds': int(v[2]), 'threads': int(v[3]),
                        'rss': int(v[4]), 'cpu': float(v[5]), 'connected': int(v[6]), 'fps': int(v[7]),
                        # Runs before the allocator columns have none: their rows say '-'.
                        'heap': int(v[9]) if len(v) > 10 else None,
                        'heap_free': int(v[10]) if len(v) > 10 else None})
        # Runs before the breakdown of resident memory have none of these keys.
        for name, value in zip(columns[11:], v[11:]):
            samples[-1][name] = int(value)
start_epoch = samples[0]['epoch'] - samples[0]['t'] if samples else 0


# Where the resident memory lies (bench/soak_host.cpp reads /proc/self/smaps).
RESIDENT_PARTS = (('rss_arena_kib', 'Resident: allocator arenas (MiB)'),
                  ('rss_stack_kib', 'Resident: thread stacks (MiB)'),
                  ('rss_shm_kib', 'Resident: shared memory, XShm images (MiB)'),
                  ('rss_other_anon_kib', 'Resident: other anonymous mappings (MiB)'),
                  ('rss_file_kib', 'Resident: files, code (MiB)'))


def fit(points):
    """Least-squares slope and intercept of (x, y) points."""
    n = len(points)
    if n < 2:
        return 0.0, 0.0
    mx = sum(p[0] for p in points) / n
    my = sum(p[1] for p in points) / n
    sxx = sum((p[0] - mx) ** 2 for p in points)
    sxy = sum((p[0] - mx) * (p[1] - my) for p in points)
    slope = sxy / sxx if sxx else 0.0
    return slope, my - slope * mx


def slope_error(points):
    """Standard error of the least-squares slope: how far noise alone moves it."""
    n = len(points)
    if n < 3:
        return float('nan')
    slope, icept = fit(points)
    mx = sum(p[0] for p in points) / n
    sxx = sum((p[0] - mx) ** 2 for p in points)
    rss = sum((p[1] - icept - slope * p[0]) ** 2 for p in points)
    return (rss / (n - 2) / sxx) ** 0.5 if sxx else float('nan')


late = [s for s in samples if s['t'] >= WARMUP]
growth = {}
for key, scale in (('rss', 1 / 1024), ('fds', 1), ('threads', 1)):
    slope, _ = fit([(s['t'] / 3600, s[key] * scale) for s in late])
    values = [s[key] * scale for s in late] or [0]
    growth[key] = (slope, min(values), max(values), values[0], values[-1])

# ---- clients and their notifications
clients = {}  # index -> (server, transport, records)
events = []  # (epoch, client, code, argument)
record_failures = []
for line in read_lines('events.log'):
    f = line.split()
    if len(f) < 3:
        continue
    t, c = float(f[0]), int(f[1])
    if f[2] == 'client':
        clients[c] = (f[3], f[4], len(f) > 5)
    elif f[2] == 'record-start-failed':
        record_failures.append((t, c, f[-1]))
    elif f[2].lstrip('-').isdigit():
        events.append((t, c, int(f[2]), int(f[3])))

faults = []
for line in read_lines('faults.log'):
    f = line.split()
    faults.append({'t0': float(f[0]), 't1': float(f[1]), 'kind': f[2], 'server': f[3],
                   'detail': ' '.join(f[4:])})
end_epoch = samples[-1]['epoch'] if samples else 0

# Per client, the stretches without a connection: from a loss or a failed attempt to the next 1/0.
outages = []  # dict(client, lost, back or None)
first_connect = {}
for c in clients:
    mine = [e for e in events if e[1] == c and e[2] == 1]
    down = None
    for t, _, _, arg in mine:
        if arg == 0:
            if c not in first_connect:
                first_connect[c] = t
            elif down is not None:
                outages.append({'client': c, 'lost': down, 'back': t})
            down = None
        elif arg in (2, 3, 5) and down is None and c in first_connect:
            down = t
    if down is not None:
        outages.append({'client': c, 'lost': down, 'back': None})


def fault_of(outage):
    """The latest fault on the client's server begun before the loss, when the loss comes within 40 s
    of its end."""
    server = clients[outage['client']][0]
    found = None
    for i, f in enumerate(faults):
        if f['server'] == server and f['t0'] - 1 <= outage['lost']:
            found = i
    if found is not None and outage['lost'] <= faults[found]['t1'] + 40:
        return found
    return None


for o in outages:
    o['fault'] = fault_of(o)

with open(os.path.join(out, 'reconnects.tsv'), 'w') as r:
    r.write('# client server transport lost_at_s back_at_s outage_s fault\n')
    for o in sorted(outages, key=lambda o: o['lost']):
        server, transport, _ = clients[o['client']]
        fault = faults[o['fault']] if o['fault'] is not None else None
        r.write('%d\t%s\t%s\t%.1f\t%s\t%s\t%s\n' % (
            o['client'], server, transport, o['lost'] - start_epoch,
            '%.1f' % (o['back'] - start_epoch) if o['back'] else 'never',
            '%.1f' % (o['back'] - o['lost']) if o['back'] else '-',
            '%d:%s@%s' % (o['fault'] + 1, fault['kind'], fault['server']) if fault else 'none'))

# ---- recordings
replays = []
for line in read_lines('replay.txt'):
    if line.startswith('REPLAY '):
        f = line.split()
        kv = dict(x.split('=', 1) for x in f[2:-1] if '=' in x)
        replays.append({'path': f[1], 'verdict': f[-1], **kv})
recorded = {}
for line in read_lines('recordings.txt'):
    f = line.split()
    if len(f) >= 4:
        recorded[f[0]] = (float(f[1]), float(f[2]), int(f[3]))
record_seconds = int(run.get('record_seconds', 600))
for r in replays:
    start, end, c = recorded.get(r['path'], (0, 0, -1))
    total, target, cur = int(r.get('total_s', 0)), int(r.get('seek_to', 0)), int(
        next((v for k, v in r.items() if k.startswith('cur_after')), 0))
    # 6/4 right after the file's 6/1: it ended by reaching its length, so it must be that long.
    r['full'] = any(e[1] == c and e[2] == 6 and e[3] == 4 and end - 1 <= e[0] <= end + 2 for e in events)
    if r['verdict'] == 'ok' and r['full'] and total + 3 < record_seconds:
        r['verdict'] = 'full-length-short'
    # A server paused by a fault leaves a gap in the file: the first key picture after the target is
    # then the first one after the gap.
    if r['verdict'] == 'seek-missed' and c in clients:
        for f in faults:
            if (f['server'] == clients[c][0] and f['t0'] <= start + cur and f['t1'] >= start + target - 1 and
                    target <= cur <= f['t1'] - start + 3):
                r['verdict'] = 'ok'
                r['gap'] = '%s at %.0f-%.0f s' % (f['kind'], f['t0'] - start, f['t1'] - start)
                break
    # A file begun just as its server stopped holds at most one key picture: no length to measure.
    if r['verdict'] == 'no-length' and c in clients:
        for f in faults:
            if f['server'] == clients[c][0] and start - 1 <= f['t0'] <= start + 3:
                r['verdict'] = 'ok'
                r['gap'] = '%s %.0f s after the start' % (f['kind'], f['t0'] - start)
                break
replay_bad = [r for r in replays if r['verdict'] != 'ok']

# ---- Markdown
p = print
p('## Soak' + (' (%s)' % label if label else ''))
p()
p('Produced by `bench/soak.sh` (%s); %s.' % (
    ', '.join('%s %s' % (k, v) for k, v in run.items()), run_lines[1].split(' uptime=')[0] if len(run_lines) > 1 else ''))
p('Host: `bench/soak_host` (C interface only), %s clients in %s, 120x90 windows on Xvfb; the camera '
  'simulator (its default 352x288, 25 fps, 512 kbit/s H.264 and A-law) serves the even clients and '
  'GStreamer\'s RTSP server (352x288, 25 fps, 512 kbit/s x264 and A-law, one shared pipeline) the odd '
  'ones; clients alternate UDP and TCP in pairs; one in four records (files of %s s, a new file after '
  'each reconnect). Small streams because the machine has 2 cores shared with builds of other '
  'work. Load: %s; at the end %s.' % (
      run.get('clients', '?'), 'one process', run.get('record_seconds', '?'),
      run_lines[1].split(' uptime=')[1].strip() if len(run_lines) > 1 and ' uptime=' in run_lines[1] else '?',
      next((l.split(' uptime=')[1].strip() for l in run_lines if l.startswith('ended=')), '?')))
malloc_env = next((l.split('=', 1)[1] for l in run_lines if l.startswith('malloc_env=')), '')
p()
p('Allocator settings of the host process: %s.' % (
    '`%s` in its environment' % malloc_env if malloc_env else "none (glibc's defaults)"))
p()
if samples:
    span = samples[-1]['t'] - samples[0]['t']
    cpu = (samples[-1]['cpu'] - samples[0]['cpu']) / span if span else 0
    p('| Host process, sampled every 10 s | at start (no clients) | after 10 min | at the end | range after 10 min | fitted growth per hour after 10 min | after all stops and `KAVRO_Cleanup` |')
    p('|---|---|---|---|---|---|---|')
    ten = late[0] if late else samples[-1]
    p('| Descriptors | %s | %d | %d | %d-%d | %+.2f /h | %s |' % (
        before.get('fds', '?'), ten['fds'], samples[-1]['fds'], growth['fds'][1], growth['fds'][2],
        growth['fds'][0], after.get('fds', '?')))
    p('| Threads | %s | %d | %d | %d-%d | %+.2f /h | %s |' % (
        before.get('threads', '?'), ten['threads'], samples[-1]['threads'], growth['threads'][1],
        growth['threads'][2], growth['threads'][0], after.get('threads', '?')))
    p('| Resident memory (MiB) | %.1f | %.1f | %.1f | %.1f-%.1f | %+.3f MiB/h | %.1f |' % (
        int(before.get('rss_kib', 0)) / 1024, ten['rss'] / 1024, samples[-1]['rss'] / 1024,
        growth['rss'][1], growth['rss'][2], growth['rss'][0], int(after.get('rss_kib', 0)) / 1024))
    has_heap = all(s['heap'] is not None for s in samples)
    if has_heap:
        for key, name, field in (('heap', 'Heap in use (MiB)', 'heap_used_kib'),
                                 ('heap_free', 'Heap free, not returned (MiB)', 'heap_free_kib')):
            pts = [(s['t'] / 3600, s[key] / 1024) for s in late]
            values = [v for _, v in pts] or [0]
            p('| %s | %.1f | %.1f | %.1f | %.1f-%.1f | %+.3f MiB/h | %.1f |' % (
                name, int(before.get(field, 0)) / 1024, ten[key] / 1024, samples[-1][key] / 1024, min(values),
                max(values), fit(pts)[0], int(after.get(field, 0)) / 1024))
    parts = [(c, n) for c, n in RESIDENT_PARTS if samples and all(c in s for s in samples)]
    for field, name in parts:
        pts = [(s['t'] / 3600, s[field] / 1024) for s in late]
        values = [v for _, v in pts] or [0]
        p('| %s | %.1f | %.1f | %.1f | %.1f-%.1f | %+.3f MiB/h | %.1f |' % (
            name, int(before.get(field, 0)) / 1024, ten[field] / 1024, samples[-1][field] / 1024, min(values),
            max(values), fit(pts)[0], int(after.get(field, 0)) / 1024))
    full = [s for s in late if s['connected'] == len(clients)]
    if full:
        p()
        p('Samples after 10 min with all %d clients connected (%d of %d): descriptors %d-%d, threads %d-%d. '
          'The lower values in the table\'s range are samples taken while clients were between connections.' % (
              len(clients), len(full), len(late), min(s['fds'] for s in full), max(s['fds'] for s in full),
              min(s['threads'] for s in full), max(s['threads'] for s in full)))
    windows = []
    end = samples[-1]['t']
    third = (end - WARMUP) / 3
    for lo, hi in ((WARMUP, WARMUP + third), (WARMUP + third, WARMUP + 2 * third), (WARMUP + 2 * third, end),
                   ((WARMUP + end) / 2, end)):
        pts = [(s['t'] / 3600, s['rss'] / 1024) for s in samples if lo <= s['t'] <= hi]
        if len(pts) > 10:
            windows.append('%d-%d min %+.1f MiB/h' % (round(lo / 60), round(hi / 60), fit(pts)[0]))
    if windows:
        p()
        p('Resident memory fitted over parts of the run: %s.' % '; '.join(windows))
    # A fault sends half the clients through a reconnect at once: decoders and buffers for 32
    # streams are freed and made again within seconds, so samples taken then sit up to tens of MiB
    # above the level the process keeps between faults, and a fit over every sample follows the
    # phase of the faults as much as any growth. Two views without those bursts, each with the
    # standard error of its slope.
    def steady_views(key, what):
        steady = [(s['t'] / 3600, s[key] / 1024) for s in full] if full else []
        before_fault = []
        for f in faults:
            prior = [s for s in samples if s['epoch'] < f['t0']]
            if prior and prior[-1]['t'] >= WARMUP and prior[-1]['connected'] == len(clients):
                before_fault.append((prior[-1]['t'] / 3600, prior[-1][key] / 1024))
        views = []
        if len(steady) > 10:
            views.append('over the samples with every client connected (%d): %+.1f MiB/h (standard error %.1f)' % (
                len(steady), fit(steady)[0], slope_error(steady)))
        if len(before_fault) > 10:
            views.append('over the last sample before each fault, when every client had been connected again '
                         '(%d): %+.1f MiB/h (standard error %.1f)' % (len(before_fault), fit(before_fault)[0],
                                                                    slope_error(before_fault)))
        medians = []
        for lo in range(WARMUP, int(samples[-1]['t']) if samples else 0, 600):
            w = sorted(s[key] / 1024 for s in full if lo <= s['t'] < lo + 600)
            if w:
                medians.append('%d-%d min %.1f' % (lo // 60, lo // 60 + 10, w[len(w) // 2]))
        if views or medians:
            p()
            p('%s apart from the reconnect bursts after 10 min: %s. Medians of ten-minute windows '
              '(samples with every client connected, MiB): %s.' % (what, '; '.join(views) or '-',
                                                                  '; '.join(medians) or '-'))

    steady_views('rss', 'Resident memory')
    if has_heap:
        steady_views('heap', 'Heap in use')
    for field, name in parts:
        steady_views(field, name.replace(' (MiB)', ''))
    p()
    p('CPU of the host: %.3f CPU-s/s over the run (%.4f per client). Slowest `KAVRO_ClientStop` at the end: '
      '%s s; all %s stops: %s s. Samples with every client connected: %d of %d.' % (
          cpu, cpu / max(1, len(clients)), after.get('slowest_stop_s', '?'), len(clients),
          after.get('all_stops_s', '?'),
          sum(1 for s in samples[1:] if s['connected'] == len(clients)), len(samples) - 1))
    p()

p('### Faults and reconnects')
p()
p('An outage runs from a lost stream (1/3) or a failed attempt (1/2, 1/5) to the next 1/0 of the '
  'client; it belongs to the latest fault on the client\'s server begun before it, when it begins '
  'within 40 s of that fault\'s end. "Hit": clients with such an outage; "back": those of them '
  'connected again (every outage ended by a 1/0). Every outage is listed in `bench/soak%s-reconnects.tsv`.' % suffix)
p()
p('| # | at (min) | fault | server | clients on it | hit | back | outages | longest outage (s) | note |')
p('|---|---|---|---|---|---|---|---|---|---|')
missed = 0
for i, f in enumerate(faults):
    on = [c for c in clients if clients[c][0] == f['server']]
    mine = [o for o in outages if o['fault'] == i]
    hit = sorted({o['client'] for o in mine})
    never = sorted({o['client'] for o in mine if o['back'] is None})
    missed += len(never)
    longest = max((o['back'] - o['lost'] for o in mine if o['back'] is not None), default=0)
    hit_tcp = sum(1 for c in hit if clients[c][1] == 'tcp')
    note = []
    if hit:
        note.append('%d UDP, %d TCP' % (len(hit) - hit_tcp, hit_tcp))
    if never:
        note.append('**never back: %s**' % ', '.join(str(c) for c in never))
    if f['detail']:
        note.append(f['detail'])
    p('| %d | %.1f | %s | %s | %d | %d | %d | %d | %.1f | %s |' % (
        i + 1, (f['t0'] - start_epoch) / 60, f['kind'], f['server'], len(on), len(hit), len(hit) - len(never),
        len(mine), longest, '; '.join(note)))
p()
unprovoked = [o for o in outages if o['fault'] is None]
by_kind = {}
for i, f in enumerate(faults):
    k = by_kind.setdefault(f['kind'], [0, 0, 0])
    k[0] += 1
    mine = [o for o in outages if o['fault'] == i]
    k[1] += len(mine)
    k[2] += sum(1 for o in mine if o['back'] is not None)
p('Summary: %d faults (%s); %d outages after faults, %d of them ended by a reconnect; %d outages '
  'without a fault on the client\'s server%s; clients connected at the last sample: %s of %d.' % (
      len(faults), ', '.join('%s %d: %d outages, %d back' % (k, v[0], v[1], v[2])
                             for k, v in sorted(by_kind.items())),
      sum(v[1] for v in by_kind.values()), sum(v[2] for v in by_kind.values()), len(unprovoked),
      (' (%s)' % ', '.join('client %d at %.0f s' % (o['client'], o['lost'] - start_epoch) for o in unprovoked[:10]))
      if unprovoked else '', samples[-1]['connected'] if samples else '?', len(clients)))
p()

p('### Recordings')
p()
if replays:
    totals = sorted(int(r.get('total_s', 0)) for r in replays)
    p('%d files, each opened with `KAVRO_OpenFile`, measured with `KAVRO_ReplayTotalTime`, moved to its '
      'middle with `KAVRO_ReplaySeek` and played 1.5 s (position then checked to lie 0-3 s after the '
      'target): **%d replay, %d fail**. Lengths %d-%d s (median %d s); %d files ended by reaching their length of %s s (6/4).' % (
          len(replays), len(replays) - len(replay_bad), len(replay_bad), totals[0], totals[-1],
          totals[len(totals) // 2], sum(1 for r in replays if r['full']), run.get('record_seconds', '?')))
    gaps = [r for r in replays if 'gap' in r]
    if gaps:
        p()
        p('%d of them count as passing only with the faults in view: a seek to a point just before or inside '
          'a gap a paused server left in the file, where the position after the seek lies after the target and '
          'at most 3 s after the gap (its next key picture); or a file without length whose server stopped '
          'within 3 s of its start: %s.' % (len(gaps), ', '.join(
              '%s (to %s s, at %s s: %s)' % (os.path.basename(r['path']), r['seek_to'],
                                             next(v for k, v in r.items() if k.startswith('cur_after')), r['gap'])
              for r in gaps)))
    for r in replay_bad:
        p('- %s: %s (span %s s, total %s s)' % (os.path.basename(r['path']), r['verdict'], r.get('span_s'),
                                               r.get('total_s')))
else:
    p('No recordings were checked.')
if record_failures:
    p()
    p('Recording starts refused: %d (%s).' % (len(record_failures), ', '.join(
        'client %d at %.0f s' % (c, t - start_epoch) for t, c, _ in record_failures[:10])))
cycle_lines = read_lines('cycles.txt')
if cycle_lines:
    p()
    p('### Start/stop cycles')
    p()
    p('After the run, in a process of its own (`bench/cycles`): one client against the simulator, '
      'alternating UDP and TCP, each stopped at a random moment of the handshake or the stream. '
      'The program exits 1 unless descriptors and threads end where they began and every stop '
      'returns within 2 s.')
    p()
    for line in cycle_lines:
        if line.startswith(('cycles ', 'descriptors ', 'cycles_exit=')):
            p('    ' + line)
p()
p('![soak](soak%s.png)' % suffix)

# ---- plot
with open(os.path.join(out, 'samples.dat'), 'w') as d:
    prev = None
    for s in samples:
        cpu = '%.1f' % ((s['cpu'] - prev['cpu']) / (s['t'] - prev['t']) * 100) if prev and s['t'] > prev['t'] else '?'
        heap = '%.2f' % (s['heap'] / 1024) if s['heap'] is not None else '?'
        arena = '%.2f' % (s['rss_arena_kib'] / 1024) if 'rss_arena_kib' in s else '?'
        d.write('%.3f %d %d %.2f %s %d %s %s\n' % (s['t'] / 60, s['fds'], s['threads'], s['rss'] / 1024, cpu,
                                                   s['connected'], heap, arena))
        prev = s
with open(os.path.join(out, 'faults.dat'), 'w') as d:
    for f in faults:
        d.write('%.3f %s\n' % ((f['t0'] - start_epoch) / 60, f['kind']))
with open(os.path.join(out, 'plot.gp'), 'w') as g:
    g.write('''set terminal pngcairo size 1000,1100 font ",9"
set output "{o}/soak{suffix}.png"
set multiplot layout 5,1 title "kavro soak: {n} clients, one fault a minute (grey lines)"
set grid
set datafile missing "?"
set xrange [0:*]
set key off
{arrows}
set ylabel "MiB"
set key top left
plot "{o}/samples.dat" using 1:4 with lines lw 2 title "resident", "{o}/samples.dat" using 1:7 with lines lw 2 title "heap in use", "{o}/samples.dat" using 1:8 with lines lw 2 title "resident in allocator arenas"
set key off
set ylabel "descriptors"
plot "{o}/samples.dat" using 1:2 with steps lw 2
set ylabel "threads"
plot "{o}/samples.dat" using 1:3 with steps lw 2
set ylabel "CPU (%)"
plot "{o}/samples.dat" using 1:5 with lines
set ylabel "connected clients"
set xlabel "minutes"
plot "{o}/samples.dat" using 1:6 with steps lw 2
unset multiplot
'''.format(o=out, n=len(clients), suffix=suffix, arrows='\n'.join(
        'set arrow from %.3f, graph 0 to %.3f, graph 1 nohead lc rgb "grey"' % (
            (f['t0'] - start_epoch) / 60, (f['t0'] - start_epoch) / 60) for f in faults)))
