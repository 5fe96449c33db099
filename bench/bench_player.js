// What the benchmark pages share: reaching the agent over its websocket as
// the test players do (ask for an offer, answer it, select the data channel,
// ask for a key frame), or the plain GStreamer sender through the driver
// (its offer polled at /offer, the answer posted to /answer). Needs
// /player_protocol.js (header, fields, field, frame) loaded first.
const sleep = ms => new Promise(resolve => setTimeout(resolve, ms));

// Posts `body` as JSON and gives the JSON answer, {} when there is none.
async function post(path, body) {
  try {
    const answer = await fetch(path, {method: "POST", body: JSON.stringify(body)});
    return await answer.json();
  } catch (error) {
    return {};
  }
}

// The answer to `offer`, once ICE has gathered (the candidates inside).
async function answerWithCandidates(pc, offer) {
  await pc.setRemoteDescription({type: "offer", sdp: offer});
  await pc.setLocalDescription(await pc.createAnswer());
  for (let i = 0; i < 60 && pc.iceGatheringState !== "complete"; ++i) await sleep(50);
  return pc.localDescription.sdp;
}

// The agent's data channel: select it, then ask for a key frame.
function watchChannel(channel) {
  channel.binaryType = "arraybuffer";
  let reports = 0;
  channel.onmessage = m => {
    if (typeof m.data === "string") return;
    const h = header(new Uint8Array(m.data));
    if (h.major === 2 && h.minor === 0) ++reports;
  };
  const start = async () => {
    for (let i = 0; i < 100 && reports === 0; ++i) {
      if (i % 5 === 0) channel.send(frame(0, 6, new Uint8Array(field(1, 1))));
      await sleep(100);
    }
    channel.send(frame(2, 1, new Uint8Array(0)));
  };
  if (channel.readyState === "open") start(); else channel.onopen = start;
}

// The agent's way in (port, sid and token from the page's query); gives what
// closes it.
async function connectAgent(pc, params) {
  const ws = new WebSocket(`ws://127.0.0.1:${params.get("port")}/?sid=${params.get("sid")}` +
                           `&playToken=${params.get("token")}`);
  ws.binaryType = "arraybuffer";
  pc.ondatachannel = e => watchChannel(e.channel);
  const answered = new Promise((resolve, reject) => {
    ws.onmessage = async m => {
      try {
        const h = header(new Uint8Array(m.data));
        if (h.major !== 4) return;
        const reply = fields(h.body);
        if (reply[5] !== 1 || !reply[6]) throw new Error("no offer: code " + reply[3]);
        const sdp = await answerWithCandidates(pc, new TextDecoder().decode(reply[6]));
        ws.send(frame(4, 1, new Uint8Array([...field(5, 2), ...field(6, sdp)])));
        resolve();
      } catch (error) { reject(error); }
    };
  });
  await new Promise((resolve, reject) => { ws.onopen = resolve; ws.onerror = () => reject(new Error("websocket")); });
  ws.send(frame(4, 0, new Uint8Array(0)));
  await answered;
  return () => ws.close();
}

// The plain sender's way in, through the driver.
async function connectPlain(pc) {
  let offer = "";
  for (let i = 0; i < 300 && !offer; ++i) {
    offer = (await post("/offer", {})).sdp || "";
    if (!offer) await sleep(100);
  }
  if (!offer) throw new Error("no offer from the plain sender");
  await post("/answer", {sdp: await answerWithCandidates(pc, offer)});
  return () => {};
}

// Either, as the page's query says (sender=plain or the agent).
function connect(pc, params) {
  return params.get("sender") === "plain" ? connectPlain(pc) : connectAgent(pc, params);
}
