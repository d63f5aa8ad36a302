// quadcam viewer: the four channels, each on its own <img> stream, and the
// rotation stream on one fetch() connection, split into its parts here and
// sorted onto four tiles by their "ETag: Channel=N" tags. Every tile shows a
// still of its channel (snapshot.cgi) before its stream starts.
'use strict';

(() => {
  // Relative, so that the page works at the root of a server (web/serve) and
  // under a prefix (/quadcam/ of the packaged snippets) alike.
  const CGI = 'cgi-bin/stream.cgi';
  const SNAPSHOT = 'cgi-bin/snapshot.cgi';
  const STILL_MS = 5000;   // a still that has not come by then does not hold up the stream
  const STALL_MS = 6000;   // no new picture for this long: the tile says so
  const RETRY_MS = 3000;   // pause before a stream that ended is opened again
  const SAMPLE_MS = 1000;  // how often the <img> tiles are checked for new pictures
  const MAX_HEAD = 8192;   // a part head longer than this is not a stream of ours

  // Counters for people and for tests; nothing reads them back.
  const stats = {
    channels: { opened: [0, 0, 0, 0], changes: [0, 0, 0, 0], stills: [0, 0, 0, 0] },
    rotation: { opened: 0, ended: 0, parts: 0, pictures: [0, 0, 0, 0], noMotion: [0, 0, 0, 0], stills: [0, 0, 0, 0] },
  };
  window.quadcam = stats;

  const $ = (id) => document.getElementById(id);
  const controls = { fps: $('fps'), quality: $('quality'), sei: $('sei') };

  // The page's own query string presets the controls (index.html?fps=5&sei=on).
  const preset = new URLSearchParams(location.search);
  if (preset.has('fps')) controls.fps.value = preset.get('fps');
  if (preset.has('quality')) controls.quality.value = preset.get('quality');
  controls.sei.checked = preset.get('sei') === 'on';

  function streamUrl(channel) {
    const q = new URLSearchParams({ ch: String(channel) });
    if (controls.fps.value) q.set('fps', controls.fps.value);
    if (controls.quality.value) q.set('quality', controls.quality.value);
    if (controls.sei.checked) q.set('sei', 'on');
    return `${CGI}?${q}`;
  }

  function snapshotUrl(channel) {
    const q = new URLSearchParams({ ch: String(channel) });
    if (controls.sei.checked) q.set('sei', 'on');
    return `${SNAPSHOT}?${q}`;
  }

  // Shows a still of channel on the tile, under its stream's <img>, which
  // covers it from the stream's first picture on. Resolves with true once it
  // is shown, or with false when it failed (no picture yet: 503) or took too
  // long.
  function showStill(tile, channel) {
    const img = tile.still;
    return new Promise((resolve) => {
      const timer = setTimeout(() => resolve(false), STILL_MS);
      const settle = (shown) => {
        clearTimeout(timer);
        img.removeEventListener('load', onLoad);
        img.removeEventListener('error', onError);
        resolve(shown);
      };
      const onLoad = () => settle(true);
      const onError = () => settle(false);
      img.addEventListener('load', onLoad);
      img.addEventListener('error', onError);
      img.src = snapshotUrl(channel);
    });
  }

  function setState(element, kind, text) {
    element.className = `state ${kind}`;
    element.textContent = text;
  }

  function makeTile(container, title) {
    const figure = document.createElement('figure');
    figure.innerHTML = '<div class="view"><img class="still" alt=""><img alt="">' +
      '<div class="overlay">no motion</div></div>' +
      '<figcaption><span class="title"></span><span class="info"></span><span class="state">idle</span></figcaption>';
    figure.querySelector('.title').textContent = title;
    container.appendChild(figure);
    return {
      figure,
      view: figure.querySelector('.view'),
      still: figure.querySelector('img.still'),
      img: figure.querySelector('img:not(.still)'),
      info: figure.querySelector('.info'),
      state: figure.querySelector('.state'),
    };
  }

  // ---- one channel on an <img>: the browser runs the multipart stream -----

  // A sample of what an <img> shows, to tell whether new pictures arrive.
  const sampler = document.createElement('canvas');
  sampler.width = 320;
  sampler.height = 180;
  const samplerContext = sampler.getContext('2d', { willReadFrequently: true });

  function fingerprint(img) {
    if (!img.complete || img.naturalWidth === 0) return null;
    samplerContext.drawImage(img, 0, 0, sampler.width, sampler.height);
    const pixels = samplerContext.getImageData(0, 0, sampler.width, sampler.height).data;
    let hash = 0;
    for (let i = 0; i < pixels.length; i += 4) hash = (hash * 31 + pixels[i] + pixels[i + 1] * 7 + pixels[i + 2] * 13) | 0;
    return hash;
  }

  class ChannelStream {
    constructor(tile, channel) {
      this.tile = tile;
      this.channel = channel;
      this.lastPrint = null;
      this.lastChange = 0;
      this.retry = null;
      this.streaming = false;
    }

    // The still first, then the stream: the still stays on view until the
    // stream's first picture covers it.
    open() {
      this.close();
      const img = this.tile.img;
      setState(this.tile.state, 'waiting', 'still');
      showStill(this.tile, this.channel).then((shown) => {
        // Closed or reopened meanwhile: that element is not ours any more.
        if (img !== this.tile.img) return;
        if (shown) {
          stats.channels.stills[this.channel - 1]++;
          this.tile.figure.classList.remove('nopicture');
        }
        this.stream(img);
      });
    }

    stream(img) {
      this.streaming = true;
      // Events of an element that has been replaced since are stale.
      img.addEventListener('load', () => { if (img === this.tile.img) this.changed(); });
      // An <img> fails on a part that is no picture ("no motion" text, when
      // the device reports motion only) as it does on a stream that ended.
      img.addEventListener('error', () => { if (img === this.tile.img) this.ended('no picture'); });
      this.lastPrint = null;
      this.lastChange = performance.now();
      setState(this.tile.state, 'waiting', 'connecting');
      stats.channels.opened[this.channel - 1]++;
      img.src = streamUrl(this.channel);
    }

    // Leaves a fresh element without a source in the tile; dropping the old
    // element ends its connection.
    close() {
      clearTimeout(this.retry);
      this.retry = null;
      this.streaming = false;
      const old = this.tile.img;
      const blank = document.createElement('img');
      blank.alt = `channel ${this.channel}`;
      this.tile.img = blank;
      old.removeAttribute('src');
      old.replaceWith(blank);
    }

    changed() {
      this.lastChange = performance.now();
      stats.channels.changes[this.channel - 1]++;
      this.tile.figure.classList.remove('nopicture');
      setState(this.tile.state, 'live', 'live');
    }

    ended(text) {
      if (this.retry) return;
      this.tile.figure.querySelector('.overlay').textContent = text;
      this.tile.figure.classList.add('nopicture');
      setState(this.tile.state, 'ended', `${text}: reconnecting`);
      this.retry = setTimeout(() => this.open(), RETRY_MS);
    }

    // Called every SAMPLE_MS: an <img> tells nothing about later pictures of
    // a multipart stream, so look at what it shows.
    sample() {
      if (this.retry || !this.streaming) return;
      const print = fingerprint(this.tile.img);
      if (print !== null && print !== this.lastPrint) {
        this.lastPrint = print;
        this.changed();
        return;
      }
      const quiet = performance.now() - this.lastChange;
      if (quiet > 2 * STALL_MS) this.ended('no new picture');
      else if (quiet > STALL_MS) setState(this.tile.state, 'waiting', 'no new picture');
    }
  }

  // ---- the rotation stream: fetch() and a multipart parser of our own -----

  const encoder = new TextEncoder();
  const decoder = new TextDecoder('latin1');

  function indexOf(haystack, needle, from) {
    const first = needle[0];
    for (let i = haystack.indexOf(first, from); i !== -1 && i + needle.length <= haystack.length;
      i = haystack.indexOf(first, i + 1)) {
      let j = 1;
      while (j < needle.length && haystack[i + j] === needle[j]) j++;
      if (j === needle.length) return i;
    }
    return -1;
  }

  function concat(a, b) {
    if (a.length === 0) return b;
    const joined = new Uint8Array(a.length + b.length);
    joined.set(a, 0);
    joined.set(b, a.length);
    return joined;
  }

  // Splits a multipart/x-mixed-replace body into parts. A part's end is only
  // known when the next delimiter arrives: parts carry no length.
  class MultipartParser {
    constructor(boundary, onPart) {
      this.delimiter = encoder.encode(`\r\n--${boundary}`);
      this.onPart = onPart;
      // The body starts with the first delimiter line, without the CRLF
      // that ended the response head; put it back so every delimiter looks alike.
      this.pending = encoder.encode('\r\n');
      this.state = 'preamble';
      this.head = null;
      this.scanFrom = 0;
    }

    push(chunk) {
      this.pending = concat(this.pending, chunk);
      while (this.step()) { /* each step consumes what it can */ }
    }

    step() {
      const p = this.pending;
      if (this.state === 'preamble' || this.state === 'body') {
        const at = indexOf(p, this.delimiter, this.scanFrom);
        if (at < 0) {
          this.scanFrom = Math.max(0, p.length - this.delimiter.length + 1);
          return false;
        }
        if (this.state === 'body') this.onPart(this.head, p.subarray(0, at));
        this.pending = p.subarray(at + this.delimiter.length);
        this.scanFrom = 0;
        this.state = 'delimited';
        return true;
      }
      if (this.state === 'delimited') {
        if (p.length < 2) return false;
        if (p[0] === 45 && p[1] === 45) {
          // The closing delimiter: the device ended the stream after a whole part.
          this.state = 'closed';
          return false;
        }
        const at = indexOf(p, encoder.encode('\r\n\r\n'), 0);
        if (at < 0) {
          if (p.length > MAX_HEAD) throw new Error('part head too long');
          return false;
        }
        this.head = parseHead(decoder.decode(p.subarray(0, at)));
        this.pending = p.subarray(at + 4);
        this.state = 'body';
        return true;
      }
      return false;
    }
  }

  function parseHead(text) {
    const head = {};
    for (const line of text.split('\r\n')) {
      const colon = line.indexOf(':');
      if (colon > 0) head[line.slice(0, colon).trim().toLowerCase()] = line.slice(colon + 1).trim();
    }
    return head;
  }

  class RotationStream {
    constructor(tiles, stateElement) {
      this.tiles = tiles;
      this.stateElement = stateElement;
      this.abort = null;
      this.retry = null;
      this.urls = [null, null, null, null];
      this.lastPicture = [0, 0, 0, 0];
    }

    // The four stills first, then the one stream for all four tiles.
    open() {
      this.close();
      const abort = new AbortController();
      this.abort = abort;
      setState(this.stateElement, 'waiting', 'stills');
      for (const tile of this.tiles) setState(tile.state, 'waiting', 'still');
      const stills = this.tiles.map((tile, i) => showStill(tile, i + 1).then((shown) => {
        if (shown && !abort.signal.aborted) stats.rotation.stills[i]++;
      }));
      Promise.all(stills).then(() => {
        if (abort.signal.aborted) return;
        stats.rotation.opened++;
        setState(this.stateElement, 'waiting', 'connecting');
        this.run(abort.signal).then(
          () => this.ended('stream ended'),
          (error) => { if (!abort.signal.aborted) this.ended(`stream failed (${error.message})`); });
      });
    }

    close() {
      clearTimeout(this.retry);
      this.retry = null;
      if (this.abort) this.abort.abort();
      this.abort = null;
    }

    ended(text) {
      stats.rotation.ended++;
      for (const tile of this.tiles) setState(tile.state, 'ended', 'ended');
      setState(this.stateElement, 'ended', `${text}: reconnecting`);
      this.retry = setTimeout(() => this.open(), RETRY_MS);
    }

    async run(signal) {
      const response = await fetch(streamUrl(0), { signal, cache: 'no-store' });
      const type = response.headers.get('content-type') || '';
      const boundary = /boundary="?([^";]+)"?/i.exec(type);
      if (!response.ok || !/^multipart\/x-mixed-replace/i.test(type) || !boundary) {
        throw new Error(`HTTP ${response.status} ${type}`);
      }
      setState(this.stateElement, 'live', 'live');
      const parser = new MultipartParser(boundary[1], (head, body) => this.part(head, body));
      const reader = response.body.getReader();
      for (;;) {
        const { done, value } = await reader.read();
        if (done) return;
        parser.push(value);
      }
    }

    part(head, body) {
      stats.rotation.parts++;
      // Parts of a single-channel stream carry no tag: they belong to tile 1.
      const tag = /Channel=(\d+)/.exec(head.etag || '');
      const index = tag ? Number(tag[1]) - 1 : 0;
      const tile = this.tiles[index];
      if (!tile) return;
      const type = (head['content-type'] || '').toLowerCase();
      if (type.startsWith('image/')) {
        stats.rotation.pictures[index]++;
        this.lastPicture[index] = performance.now();
        // The bytes must outlive this call: the parser reuses its buffer.
        const url = URL.createObjectURL(new Blob([body.slice()], { type }));
        const old = this.urls[index];
        this.urls[index] = url;
        tile.img.onload = () => { if (old) URL.revokeObjectURL(old); };
        tile.img.src = url;
        tile.figure.classList.remove('nomotion');
        tile.info.textContent = `${stats.rotation.pictures[index]} pictures`;
        setState(tile.state, 'live', 'live');
      } else {
        const text = decoder.decode(body);
        if (text === 'no motion') stats.rotation.noMotion[index]++;
        tile.figure.querySelector('.overlay').textContent = text;
        tile.figure.classList.add('nomotion');
        setState(tile.state, 'live', text);
      }
    }

    sample() {
      if (this.retry || !this.abort) return;
      const now = performance.now();
      this.tiles.forEach((tile, i) => {
        if (this.lastPicture[i] && now - this.lastPicture[i] > STALL_MS && !tile.figure.classList.contains('nomotion')) {
          setState(tile.state, 'waiting', 'no new picture');
        }
      });
    }
  }

  // ---- page --------------------------------------------------------------

  const channelTiles = [1, 2, 3, 4].map((n) => makeTile($('channels'), `Channel ${n}`));
  const rotationTiles = [1, 2, 3, 4].map((n) => makeTile($('rotation'), `Channel ${n}`));
  const channels = channelTiles.map((tile, i) => new ChannelStream(tile, i + 1));
  const rotation = new RotationStream(rotationTiles, $('rotation-state'));

  function openAll() {
    channels.forEach((c) => c.open());
    rotation.open();
  }

  $('controls').addEventListener('submit', (event) => {
    event.preventDefault();
    openAll();
  });
  $('reconnect').addEventListener('click', openAll);
  window.addEventListener('pagehide', () => {
    channels.forEach((c) => c.close());
    rotation.close();
  });
  setInterval(() => {
    channels.forEach((c) => c.sample());
    rotation.sample();
  }, SAMPLE_MS);

  openAll();
})();
