// Every setting the agent reads, by section, with the default it uses when the key is absent.
// type: text | number | check | select | url | secret; min/max bound numbers, max bounds text.

const STRFTIME = 'strftime format, for example %Y-%m-%d %H:%M:%S';
const LED_HINT = 'Colour RRGGBB, then optionally on ms, off ms and count: FF0000,1000,1000,15.';
const FEEDBACK = (kind, start) => `${kind} given on the reader when a delivery fails; must begin with ${start}. Empty: none.`;

export const BAUD_RATES = ['9600', '19200', '38400', '57600', '115200', '230400', '460800', '921600'];

export const SERVER_FIELDS = [
  { group: 'Listening' },
  { key: 'Port', label: 'TCP port', type: 'number', def: '9190', min: 1, max: 65535 },
  { key: 'ConfigServer', label: 'Serve the configuration pages and routes', type: 'check', def: '1' },
  { key: 'TapServer', label: 'Serve taps to client programs (/polltap, /tapstream)', type: 'check', def: '0' },
  { key: 'AllowedHosts', label: 'Further host names of this computer', type: 'text', max: 255, def: '', hint: 'Comma-separated names that people use for this computer in their own DNS.' },
  { group: 'Tap routes' },
  { key: 'OnlyTapsFrom', label: 'Only taps of the reader', type: 'text', max: 63, def: '', hint: 'A reader name; empty serves taps of every reader.' },
  { key: 'LatestTapOnly', label: 'Give only the newest waiting tap (older ones are dropped)', type: 'check', def: '1', hint: '/polltaps defaults to all waiting taps while this key is absent.' },
  { group: 'Connections' },
  { key: 'MaxConnections', label: 'Most connections at once', type: 'number', def: '128', min: 1, max: 100000 },
  { key: 'MaxConnectionsPerPeer', label: 'Most connections from one address', type: 'number', def: '64', min: 1, max: 100000, hint: 'Every open /tapstream or /events client counts.' },
  { key: 'RecvTimeout', label: 'Receive time-out (ms)', type: 'number', def: '500', min: 1, max: 600000 },
  { key: 'SendTimeout', label: 'Send time-out (ms)', type: 'number', def: '500', min: 1, max: 600000 },
  { key: 'ResponseHeaders', label: 'Section with extra response headers', type: 'text', max: 63, def: '', hint: 'Names a section whose keys and values are sent as header lines, for example Access-Control-Allow-Origin.' },
];

export const CLOUD_FIELDS = [
  { group: 'Endpoints' },
  { key: 'DiscoveryURL', label: 'Discovery URL', type: 'url', max: 127, def: 'https://discovery.zelk.example' },
  { key: 'FileURL', label: 'Configuration URL', type: 'url', max: 127, def: 'https://api.zelk.example/v1/config' },
  { key: 'HeartbeatURL', label: 'Heartbeat URL', type: 'url', max: 127, def: 'https://api.zelk.example/v1/heartbeat' },
  { key: 'AuthURL', label: 'Authentication URL', type: 'url', max: 127, def: 'https://api.zelk.example/v1/auth' },
  { key: 'TapURL', label: 'Tap URL', type: 'url', max: 127, def: 'https://api.zelk.example/v1/tap' },
  { key: 'ConnTestUrl', label: 'Connectivity test URL', type: 'url', max: 127, def: 'http://www.example.com/' },
  { key: 'CertBundleFile', label: 'Certificate bundle file', type: 'text', max: 259, def: '', hint: 'Empty: the built-in bundle.' },
  { group: 'Behaviour' },
  { key: 'PollInterval', label: 'Heartbeat interval (s)', type: 'number', def: '30', min: 1, max: 86400 },
  { key: 'TapRetries', label: 'Retries before a failed tap delivery is signalled on the reader', type: 'number', def: '1', min: 0, max: 10, hint: 'Taps wait in the outbox and are sent again until the endpoint takes them; at most 10.' },
  { key: 'SyncFiles', label: 'Files kept in sync', type: 'text', max: 127, def: '', hint: 'Comma-separated file names.' },
  { key: 'UserAgent', label: 'User-Agent', type: 'text', max: 63, def: 'zelkonecloud' },
  { group: 'Credentials' },
  { key: 'TapAuthUser', label: 'Tap user', type: 'text', max: 127, def: 'zelk' },
  { key: 'TapAuthPwd', label: 'Tap password', type: 'secret', max: 127, def: '(built in)' },
  { key: 'HeartbeatAuthUser', label: 'Heartbeat user', type: 'text', max: 127, def: 'zelk' },
  { key: 'HeartbeatAuthPwd', label: 'Heartbeat password', type: 'secret', max: 127, def: '(built in)' },
  { key: 'FilesAuthUser', label: 'Files user', type: 'text', max: 127, def: 'zelk' },
  { key: 'FilesAuthPwd', label: 'Files password', type: 'secret', max: 127, def: '(built in)' },
  { group: 'Status LED' },
  { key: 'LEDHeartbeat', label: 'After a heartbeat', type: 'text', max: 99, def: '000000,500,0,1', hint: LED_HINT },
  { key: 'LEDOnline', label: 'Cloud online', type: 'text', max: 99, def: '1EBBCF' },
  { key: 'LEDNoCloud', label: 'Network but no cloud', type: 'text', max: 99, def: 'FF0000,3000,3000,5' },
  { key: 'LEDNoNetwork', label: 'No network', type: 'text', max: 99, def: 'FF0000,1000,1000,15' },
  { group: 'Failed deliveries' },
  { key: 'TapErrorLED', label: 'LED', type: 'text', max: 127, def: '', hint: FEEDBACK('LED pattern', '?led'), prefix: '?led' },
  { key: 'TapErrorBeep', label: 'Beep', type: 'text', max: 127, def: '', hint: FEEDBACK('Beep', '?beep'), prefix: '?beep' },
  { key: 'TapErrorOutput', label: 'Output', type: 'text', max: 127, def: '', hint: FEEDBACK('Output command', '>'), prefix: '>' },
];

export const UPDATE_FIELDS = [
  { group: 'Schedule' },
  { key: 'Auto', label: 'Install a newer version automatically', type: 'check', def: '1' },
  { key: 'Interval', label: 'Least time between checks', type: 'text', max: 15, def: '1d', pattern: /^\d+[dhm]?$/i, hint: 'A number with d (days), h (hours) or m (minutes), for example 12h.' },
  { key: 'Days', label: 'Days of the week', type: 'text', max: 63, def: '1-7', pattern: /^[1-7](-[1-7])?(,[1-7](-[1-7])?)*$/, hint: '1 = Monday to 7 = Sunday; ranges and commas, for example 1-5,7.' },
  { key: 'Time', label: 'Not before (time of day)', type: 'text', max: 5, def: '', pattern: /^([01]?\d|2[0-3])(:[0-5]\d)?$/, hint: 'HH:MM or HH; empty: any time.' },
  { group: 'Download site' },
  { key: 'AgentVersionURL', label: 'Version file URL', type: 'url', max: 259, def: 'https://download.zelk.example/downloads/agent/ZELKAgent.txt' },
  { key: 'AgentInstallerURL', label: 'Installer URL', type: 'url', max: 259, def: 'https://download.zelk.example/downloads/agent/ZELKAgent.msi' },
  { group: 'Installation' },
  { key: 'InstallCommand', label: 'Install command', type: 'text', max: 255, def: '', hint: '%s stands for the package path. Empty: nothing is started.' },
  { key: 'TrustedCAFile', label: 'Trusted CA file for the package signature', type: 'text', max: 259, def: '/etc/ssl/certs/ca-certificates.crt' },
];

export const LOG_FIELDS = [
  { key: 'Timestamp', label: 'Time stamp of each line', type: 'text', max: 63, def: '%Y-%m-%d %H:%M:%S', keepEmpty: true, hint: `${STRFTIME}; empty: no time stamp.` },
  { key: 'FileName', label: 'Log file', type: 'text', max: 259, def: '', hint: 'Empty: standard output only.' },
  { key: 'MaxSize', label: 'Largest log file (bytes)', type: 'number', def: '10485760', min: 0, max: 4294967295, hint: 'A line that would pass it starts a new file; the full one becomes FileName.1. 0: no limit.' },
  { key: 'Keep', label: 'Old log files kept', type: 'number', def: '3', min: 0, max: 100, hint: 'FileName.1 (newest) up to FileName.N; older ones are removed.' },
];

export const NET_FIELDS = [
  { group: 'Time-outs and sizes' },
  { key: 'ConnectTimeout', label: 'Name look-up and connect (ms)', type: 'number', def: '10000', min: 0, max: 4294967295, hint: '0: the default.' },
  { key: 'RecvTimeout', label: 'Longest wait for the next byte (ms)', type: 'number', def: '30000', min: 0, max: 4294967295, hint: '0: the default.' },
  { key: 'RequestTimeout', label: 'Longest whole request (ms)', type: 'number', def: '120000', min: 0, max: 4294967295, hint: '0: the default.' },
  { key: 'MaxResponseSize', label: 'Largest answer (bytes)', type: 'number', def: '268435456', min: 0, max: 4294967295, hint: '0: the default.' },
  { group: 'Proxy and trust' },
  { key: 'Proxy', label: 'HTTP proxy', type: 'text', max: 259, def: '', hint: 'http://[user:password@]host:port. Absent: HTTPS_PROXY and HTTP_PROXY of the environment; present but empty: no proxy.' },
  { key: 'NoProxy', label: 'Go direct to', type: 'text', max: 1023, def: '', hint: 'Comma-separated host names, domain suffixes and addresses. Absent: NO_PROXY of the environment.' },
  { key: 'ExtraCAFile', label: 'Extra CA certificates (PEM file)', type: 'text', max: 259, def: '', hint: 'Trusted besides the built-in bundle.' },
];

export const MQTT_FIELDS = [
  { group: 'Broker' },
  { key: 'Broker', label: 'Broker URL', type: 'text', max: 300, def: '', hint: 'mqtt://host:port (1883) or mqtts://host:port (8883, trusting the built-in bundle and the extra CA certificates). Empty: no MQTT.' },
  { key: 'User', label: 'User name', type: 'text', max: 200, def: '' },
  { key: 'Password', label: 'Password', type: 'secret', max: 200, def: '' },
  { key: 'ClientId', label: 'Client ID', type: 'text', max: 100, def: '', hint: 'Empty: zelk-agent-<host name>.' },
  { key: 'KeepAlive', label: 'Keep-alive (s)', type: 'number', def: '60', min: 5, max: 65535 },
  { group: 'Topics' },
  { key: 'TopicPrefix', label: 'Topic prefix', type: 'text', max: 200, def: '', hint: 'Empty: zelk/<host name>. Taps go to <prefix>/<reader serial>/tap; <prefix>/status holds online or offline (retained).' },
];

export const READER_FIELDS = [
  { group: 'Connection' },
  { key: 'Port', label: 'Serial port', type: 'port', required: true, hint: 'For example ttyUSB0, /dev/ttyACM0 or COM3.' },
  { key: 'BaudRate', label: 'Baud rate', type: 'select', options: BAUD_RATES, def: '115200' },
  { key: 'PollMs', label: 'Ask the reader for taps every (ms)', type: 'number', def: '500', min: 20, max: 5000, hint: '20 to 5000. Shorter shows taps sooner and costs a little more CPU.' },
  { key: 'TimestampFormat', label: 'Time stamp format of taps', type: 'text', max: 63, def: '%Y-%m-%d %H:%M:%S', keepEmpty: true, hint: 'strftime format; empty leaves the time stamp out.' },
  { group: 'Client programs' },
  { key: 'TapToServer', label: 'Queue taps for client programs that poll the agent', type: 'check', def: '0' },
  { key: 'TapPollTimeout', label: 'Keep a queued tap for (ms, 0 = until fetched)', type: 'number', def: '1000', min: 0, max: 4294967295 },
  { group: 'Custom URL' },
  { key: 'TapToUrl', label: 'Send taps to a custom URL', type: 'check', def: '0' },
  { key: 'TapUrl', label: 'Custom URL', type: 'url', max: 127, def: '', hint: 'Placeholders: %(data) payload, %(type) tag type, %(passuid) tag UID, %(serial) reader serial, %(time) tap time; %% for a percent sign.' },
  { key: 'TapUrlMethod', label: 'Method', type: 'select', options: ['POST', 'GET'], def: 'POST' },
  { key: 'TapUrlHeaders', label: 'Section with extra header lines', type: 'text', max: 63, def: '' },
  { key: 'VerifyServerCert', label: 'Verify the server certificate of the custom URL', type: 'check', def: '1' },
  { group: 'Cloud' },
  { key: 'TapToCloud', label: 'Send taps to the cloud', type: 'check', def: '0' },
  { key: 'CloudSync', label: 'Synchronise this reader with the cloud (heartbeat, files, settings)', type: 'check', def: '0' },
  { group: 'MQTT' },
  { key: 'TapToMqtt', label: 'Publish taps to the MQTT broker', type: 'check', def: '0', hint: 'The broker is set on the Cloud page.' },
  { group: 'Outbox (taps waiting for the custom URL, the cloud or the MQTT broker)' },
  { key: 'OutboxMaxTaps', label: 'Keep at most (taps)', type: 'number', def: '10000', min: 1, max: 1000000, hint: 'When full, the oldest waiting tap is dropped and logged.' },
  { key: 'OutboxMaxAge', label: 'Keep a waiting tap for (s)', type: 'number', def: '604800', min: 60, max: 4294967295, hint: 'Default 7 days; an older tap is dropped and logged.' },
];

