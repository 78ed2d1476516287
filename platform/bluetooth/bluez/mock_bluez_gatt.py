'''The bluez5 template of python3-dbusmock, with what a GATT client needs on top.

Loaded by path (python3 -m dbusmock --template FILE). Everything of the bluez5 template
stays; the org.bluez.Mock interface gains:

- GattDevice(device, resolve): the device's Connect and Disconnect change its Connected
  (and, with resolve, ServicesResolved) properties the way the service does;
- AddGattService / AddGattCharacteristic / AddGattDescriptor: GATT objects under a device,
  announced with InterfacesAdded; characteristics answer ReadValue, WriteValue,
  StartNotify and StopNotify;
- Behave(path, method, how): how a characteristic's (or a GATT device's Connect) method answers from now on: '' as
  usual, an error name ('org.bluez.Error.NotPermitted') to fail with it, 'att:0x0d' to
  fail as the service's GATT client reports that attribute-protocol error (the name and
  message of create_gatt_dbus_error), 'drop-link' to report the device disconnected before
  answering, 'remove-device' to remove the device before answering;
- Notify(characteristic, value): a notification (a change of its Value), heard while the
  device is connected and some client's notify session is registered and on;
- notify sessions are kept per client as the service keeps them (see the notify section):
  ScriptNotify(characteristic, [(ms, how)]) has the device answer the next registrations
  that much later, accepting ('') or refusing (an error name, or 'att:0xNN');
- GattCache(mode) is the service's [GATT] Cache setting ('always', the default, 'yes' or
  'no'): a database not kept is cleared at a disconnection (its objects go with their
  sessions) and its objects come back under the same paths at the next connection;
  SetPaired(device, paired) sets what 'yes' looks at;
- a characteristic's ReadValue tells the value read as a change of its Value just before
  it replies, as the service does; Behave(path, 'ReadValue', 'notify:0506') has a
  notification come before that (steps of a Behave separated by ';' run in order);
- DropLink(device): the link to a GATT device goes away (its Connected and
  ServicesResolved become false), as when the device moves out of range;
- BridgeCharacteristic(characteristic): from then on the characteristic's ReadValue,
  WriteValue, StartNotify and StopNotify are answered by another process on the bus (a
  test that plays the beacon): each call is announced with the signal
  GattRequest(id, characteristic, method, value, write type) and answered once that
  process calls Answer(id, error name, 'att:0xNN' or '', value). A write of type "command" is answered
  at once and announced with id 0 (nothing to answer). Behave still applies first.

Discovery is kept per client as the service keeps it: StartDiscovery puts the caller on
the adapter's discovery list (InProgress when it is on it already), StopDiscovery takes it
off once the controller has stopped, Discovering is true while the list is not empty, and a
client that leaves the bus leaves the list. On top:

- ListingDelay(ms, count): the next count GetManagedObjects calls are answered ms later
  (with the objects as they are then), as a busy service answers at boot;
- ScriptDiscovery(adapter, outcomes): how the next StartDiscovery calls answer, one
  outcome each: '' as usual, an error name to fail with it ('org.bluez.Error.Failed'),
  'no-reply' never to answer;
- StopDelay(adapter, ms): StopDiscovery of the last client is answered ms later; until
  then the client stays on the list, and its StartDiscovery or StopDiscovery answers
  org.bluez.Error.InProgress;
- SetPowered(adapter, on): the adapter's Powered changes; powered off, its discovery list
  is emptied (and Discovering false);
- DiscoveryClients(adapter): the unique names on the adapter's discovery list;
- SetDiscoveryFilter is kept per client too (dropped when it leaves the list);
- Advertise(device, rssi, tx_power, name, uuids, manufacturer_data, service_data): the
  adapter hears one advertising frame of the device (tx_power 127: none, name '': none)
  and the device's properties change as the service changes them, told in one
  PropertiesChanged of the properties that changed;
- PassersBy(adapter, per_second, heard_ms, every_ms, age_ms): from now on (per_second 0:
  no longer) devices with new random addresses appear at that rate, are heard (RSSI and
  manufacturer data) every every_ms for heard_ms, and are removed with InterfacesRemoved
  age_ms after they were last heard, as the service ages temporary devices out;
  PassersByCount() gives how many appeared and how many are still there.

A controller that filters duplicates, under the discovery as the kernel and bluetoothd run
it (see the section at the end), for frames sent with Advertise; and bluetoothd's
advertisement monitors, offered with Experimental as bluetoothd -E offers them.
'''

import itertools
import random
import time

import dbus
import dbus.service

from gi.repository import GLib

from dbusmock import OBJECT_MANAGER_IFACE, mockobject
from dbusmock.templates import bluez5
from dbusmock.templates.bluez5 import *  # noqa: F401,F403 (the template's methods and names)

GATT_SERVICE_IFACE = 'org.bluez.GattService1'
GATT_CHRC_IFACE = 'org.bluez.GattCharacteristic1'
GATT_DESC_IFACE = 'org.bluez.GattDescriptor1'
DEVICE = 'org.bluez.Device1'
MOCK = 'org.bluez.Mock'


ADAPTER = 'org.bluez.Adapter1'


def load(mock, parameters):
    bluez5.load(mock, parameters)
    mock.listing_delays = []
    mock.methods[OBJECT_MANAGER_IFACE]['GetManagedObjects'] = (
        '', 'a{oa{sa{sv}}}', '', _managed_objects_method())


def _changed(obj, interface, props):
    for name, value in props.items():
        obj.props.setdefault(interface, {})[name] = value
    obj.EmitSignal(dbus.PROPERTIES_IFACE, 'PropertiesChanged', 'sa{sv}as', [interface, props, []])


# The GATT database of a device across its connections (src/device.c, gatt_cache_is_enabled
# and gatt_cache_cleanup; src/gatt-client.c, btd_gatt_client_disconnected and
# btd_gatt_client_ready): with the [GATT] Cache setting 'always' (the default) it is kept at
# a disconnection, with 'yes' only for a paired device, with 'no' never. A kept database keeps
# its objects and their notify sessions (unregistered while disconnected, registered again at
# the next connection); one that is not kept is cleared at the disconnection: its
# characteristics' sessions end and its objects go (InterfacesRemoved), to come back under the
# same paths when the next connection has discovered them again.
_gatt_cache = ['always']


def _cache_kept(device):
    mode = _gatt_cache[0]
    if mode == 'no':
        return False
    if mode == 'yes':
        return bool(device.props[DEVICE].get('Paired', False))
    return True


def _gatt_objects(device_path):
    '''The device's GATT objects, services first.'''
    found = [o for path, o in mockobject.objects.items()
             if path.startswith(device_path + '/') and
             any(i in o.props for i in (GATT_SERVICE_IFACE, GATT_CHRC_IFACE, GATT_DESC_IFACE))]
    return sorted(found, key=lambda o: (o.path.count('/'), o.path))


def _gatt_interface(obj):
    return next(i for i in (GATT_SERVICE_IFACE, GATT_CHRC_IFACE, GATT_DESC_IFACE) if i in obj.props)


def _clear_gatt(device):
    '''gatt_db_clear: each service goes with its characteristics (their descriptors first).'''
    objects = _gatt_objects(device.path)
    root = mockobject.objects['/']
    for obj in reversed(objects):
        if GATT_CHRC_IFACE in obj.props:
            _end_all_sessions(obj)
            obj.props[GATT_CHRC_IFACE]['Notifying'] = dbus.Boolean(False, variant_level=1)
        root.RemoveObject(obj.path)
        root.EmitSignal(OBJECT_MANAGER_IFACE, 'InterfacesRemoved', 'oas',
                        [dbus.ObjectPath(obj.path), [_gatt_interface(obj)]])
    device.cleared_gatt = objects


def _export_gatt(device):
    '''The objects of a cleared database, discovered again: the same paths, no sessions.'''
    root = mockobject.objects['/']
    for obj in getattr(device, 'cleared_gatt', []):
        obj.add_to_connection(root.connection, obj.path)
        mockobject.objects[obj.path] = obj
        interface = _gatt_interface(obj)
        _announce_object(obj.path, interface, obj.props[interface])
    device.cleared_gatt = []


def _connect(device):
    _behave(device, device.path, 'Connect')
    _changed(device, DEVICE, {'Connected': dbus.Boolean(True, variant_level=1)})
    _export_gatt(device)
    for obj in _gatt_objects(device.path):
        if GATT_CHRC_IFACE not in obj.props:
            continue
        for session in _notify_clients(obj).values():
            # register_notify of btd_gatt_client_ready; the device takes it
            session.registered = True
            session.on = True
        _update_notifying(obj)
    if device.resolve_services:
        _changed(device, DEVICE, {'ServicesResolved': dbus.Boolean(True, variant_level=1)})


def _disconnect(device):
    if bool(device.props[DEVICE].get('Connected', False)):
        for obj in _gatt_objects(device.path):
            for session in _notify_clients(obj).values():
                session.registered = False  # clear_notify_id
        if not _cache_kept(device):
            _clear_gatt(device)
    _changed(device, DEVICE, {'ServicesResolved': dbus.Boolean(False, variant_level=1),
                              'Connected': dbus.Boolean(False, variant_level=1)})


@dbus.service.method(MOCK, in_signature='s', out_signature='')
def GattCache(self, mode):
    '''The service's [GATT] Cache setting: 'always', 'yes' or 'no'.'''
    if mode not in ('always', 'yes', 'no'):
        raise dbus.exceptions.DBusException('no such mode: ' + mode, name='org.freedesktop.DBus.Error.InvalidArgs')
    _gatt_cache[0] = str(mode)


@dbus.service.method(MOCK, in_signature='ob', out_signature='')
def SetPaired(self, device_path, paired):
    _changed(mockobject.objects[device_path], DEVICE, {'Paired': dbus.Boolean(paired, variant_level=1)})


@dbus.service.method(MOCK, in_signature='ob', out_signature='')
def GattDevice(self, device_path, resolve):
    device = mockobject.objects[device_path]
    device.resolve_services = bool(resolve)
    device.behaviour = {}
    device.AddMethods(DEVICE, [('Connect', '', '', _connect), ('Disconnect', '', '', _disconnect)])


def _announce_object(path, interface, props):
    mockobject.objects['/'].EmitSignal(OBJECT_MANAGER_IFACE, 'InterfacesAdded', 'oa{sa{sv}}',
                                       [dbus.ObjectPath(path), {interface: props}])


@dbus.service.method(MOCK, in_signature='ossb', out_signature='o')
def AddGattService(self, device_path, name, uuid, primary):
    path = device_path + '/' + name
    props = {
        'UUID': dbus.String(uuid, variant_level=1),
        'Device': dbus.ObjectPath(device_path, variant_level=1),
        'Primary': dbus.Boolean(primary, variant_level=1),
    }
    self.AddObject(path, GATT_SERVICE_IFACE, props, [])
    _announce_object(path, GATT_SERVICE_IFACE, props)
    return dbus.ObjectPath(path)


def _device_of(chrc):
    return str(chrc.props[GATT_CHRC_IFACE]['Service']).rsplit('/', 1)[0]


def _att_error(code):
    '''The error the service's GATT client replies with for an attribute-protocol error code
    (src/gatt-client.c, create_gatt_dbus_error, and the btd_error_* helpers of src/error.c).'''
    table = {
        0x02: ('org.bluez.Error.NotPermitted', 'Read not permitted'),
        0x03: ('org.bluez.Error.NotPermitted', 'Write not permitted'),
        0x05: ('org.bluez.Error.NotPermitted', 'Not paired'),
        0x0F: ('org.bluez.Error.NotPermitted', 'Not paired'),
        0x0C: ('org.bluez.Error.NotPermitted', 'Not paired'),
        0x07: ('org.bluez.Error.InvalidArguments', 'Invalid offset'),
        0x0D: ('org.bluez.Error.InvalidArguments', 'Invalid Length'),
        0x08: ('org.bluez.Error.NotAuthorized', 'Operation Not Authorized'),
        0x06: ('org.bluez.Error.NotSupported', 'Operation is not supported'),
        0x00: ('org.bluez.Error.Failed', 'Operation failed'),
    }
    name, message = table.get(code, ('org.bluez.Error.Failed', 'Operation failed with ATT error: 0x%02x' % code))
    return dbus.exceptions.DBusException(message, name=name)


def _behave(obj, device_path, method):
    '''Does what was set for the method before it answers as usual (or raises the error): one
    step, or several separated by ';' done in order.'''
    for how in obj.behaviour.get(method, '').split(';'):
        if how:
            _behave_step(obj, device_path, how)


def _behave_step(obj, device_path, how):
    if how.startswith('notify:'):
        # a notification reaches the service while the request is under way
        _changed(obj, GATT_CHRC_IFACE, {'Value': dbus.Array(bytes.fromhex(how[7:]), signature='y', variant_level=1)})
    elif how == 'drop-link':
        _disconnect(mockobject.objects[device_path])
    elif how == 'remove-device':
        mockobject.objects['/'].RemoveObject(device_path)
        mockobject.objects['/'].EmitSignal(OBJECT_MANAGER_IFACE, 'InterfacesRemoved', 'oas',
                                           [dbus.ObjectPath(device_path), [DEVICE]])
    elif how.startswith('att:'):
        raise _att_error(int(how[4:], 16))
    else:
        raise dbus.exceptions.DBusException('failed as told', name=how)


def _read_done(chrc, value):
    '''chrc_read_cb (src/gatt-client.c): the value read is stored, and its change flushed
    (write_characteristic_cb) before read_op_cb replies: every client hears the Value change,
    the reader just before its reply.'''
    _changed(chrc, GATT_CHRC_IFACE, {'Value': dbus.Array(value, signature='y', variant_level=1)})
    return dbus.Array(value, signature='y')


def _read(chrc, options):
    _behave(chrc, _device_of(chrc), 'ReadValue')
    return _read_done(chrc, chrc.props[GATT_CHRC_IFACE]['Value'])


def _write(chrc, value, options):
    _behave(chrc, _device_of(chrc), 'WriteValue')
    chrc.props[GATT_CHRC_IFACE]['Value'] = dbus.Array(value, signature='y', variant_level=1)


# characteristic_start_notify / characteristic_stop_notify (src/gatt-client.c): a notify
# session belongs to the D-Bus client that started it (its unique name), one per client, and
# ends when that client leaves the bus, stops it, or the characteristic object goes. A start
# registers with the device at once (the session's notify id is set before the device
# answers); a second start of a client that has a session is answered success at once when
# its session is registered (even while the device has not answered the first), else
# InProgress. A refusal of the device ends the session and answers the first start with
# the attribute error. A start while the device is not connected makes an unregistered
# session and succeeds; sessions of a kept database are unregistered at a disconnection and
# registered again at the next connection. Notifying stays true while any session is on.

class _Session:
    def __init__(self):
        self.registered = False  # the notify id is set
        self.on = False          # the device took the registration
        self.watch = None


def _notify_clients(chrc):
    if not hasattr(chrc, 'notify_clients'):
        chrc.notify_clients = {}
    return chrc.notify_clients


def _update_notifying(chrc):
    on = any(s.on for s in _notify_clients(chrc).values())
    if bool(chrc.props[GATT_CHRC_IFACE].get('Notifying', False)) == on:
        return
    if mockobject.objects.get(chrc.path) is chrc:
        _changed(chrc, GATT_CHRC_IFACE, {'Notifying': dbus.Boolean(on, variant_level=1)})
    else:
        chrc.props[GATT_CHRC_IFACE]['Notifying'] = dbus.Boolean(on, variant_level=1)


def _end_session(chrc, sender):
    session = _notify_clients(chrc).pop(sender, None)
    if session is None:
        return False
    if session.watch is not None:
        session.watch.cancel()
    _update_notifying(chrc)
    return True


def _end_all_sessions(chrc):
    for sender in list(_notify_clients(chrc)):
        _end_session(chrc, sender)


def _no_session():
    return dbus.exceptions.DBusException('No notify session started', name='org.bluez.Error.Failed')


def _device_connected(device_path):
    device = mockobject.objects.get(device_path)
    return device is not None and bool(device.props[DEVICE].get('Connected', False))


def _start_notify(chrc, sender, ok, fail, register):
    '''StartNotify of sender; register(done) asks the device, which calls done(error or None).'''
    chrc.call_log.append((int(time.time()), 'StartNotify', []))
    try:
        _behave(chrc, _device_of(chrc), 'StartNotify')
    except dbus.exceptions.DBusException as e:
        fail(e)
        return
    flags = [str(f) for f in chrc.props[GATT_CHRC_IFACE]['Flags']]
    if 'notify' not in flags and 'indicate' not in flags:
        fail(dbus.exceptions.DBusException('Operation is not supported', name='org.bluez.Error.NotSupported'))
        return
    clients = _notify_clients(chrc)
    if sender in clients:
        if clients[sender].registered:
            ok()
        else:
            fail(dbus.exceptions.DBusException('Operation already in progress', name='org.bluez.Error.InProgress'))
        return
    session = _Session()
    clients[sender] = session

    def gone(owner, chrc=chrc, sender=sender):
        if not owner:
            _end_session(chrc, sender)
    session.watch = chrc.connection.watch_name_owner(sender, gone)
    if not _device_connected(_device_of(chrc)):
        ok()
        return
    session.registered = True

    def done(error, chrc=chrc, sender=sender, session=session):
        if _notify_clients(chrc).get(sender) is not session:
            return  # the session ended meanwhile: its start is never answered
        if error is not None:
            _end_session(chrc, sender)
            fail(error)
            return
        session.on = True
        _update_notifying(chrc)
        ok()
    register(done)


def _register_with_device(chrc, done):
    '''The device's answer to a registration: the next scripted outcome (see ScriptNotify).'''
    script = getattr(chrc, 'notify_script', [])
    delay, how = script.pop(0) if script else (0, '')
    error = None
    if how.startswith('att:'):
        error = _att_error(int(how[4:], 16))
    elif how:
        error = dbus.exceptions.DBusException('refused by the device', name=how)
    if delay:
        GLib.timeout_add(delay, lambda: (done(error), False)[1])
    else:
        done(error)


def _notify_methods():
    @dbus.service.method(GATT_CHRC_IFACE, in_signature='', out_signature='', sender_keyword='sender',
                         async_callbacks=('ok', 'fail'))
    def start_notify(self, ok, fail, sender=None):
        _start_notify(self, sender, ok, fail, lambda done, chrc=self: _register_with_device(chrc, done))

    @dbus.service.method(GATT_CHRC_IFACE, in_signature='', out_signature='', sender_keyword='sender')
    def stop_notify(self, sender=None):
        self.call_log.append((int(time.time()), 'StopNotify', []))
        _behave(self, _device_of(self), 'StopNotify')
        if not _end_session(self, sender):
            raise _no_session()

    return {'StartNotify': start_notify, 'StopNotify': stop_notify}


@dbus.service.method(MOCK, in_signature='oa(us)', out_signature='')
def ScriptNotify(self, chrc_path, outcomes):
    '''How the device answers the next registrations of the characteristic, one outcome each:
    (delay in ms, '' to accept, an error name or 'att:0xNN' to refuse).'''
    mockobject.objects[chrc_path].notify_script = [(int(d), str(h)) for d, h in outcomes]


@dbus.service.method(MOCK, in_signature='ossasayq', out_signature='o')
def AddGattCharacteristic(self, service_path, name, uuid, flags, value, mtu):
    '''A characteristic; an MTU of 0 leaves the property out (services before 5.62).'''
    path = service_path + '/' + name
    props = {
        'UUID': dbus.String(uuid, variant_level=1),
        'Service': dbus.ObjectPath(service_path, variant_level=1),
        'Value': dbus.Array(value, signature='y', variant_level=1),
        'Notifying': dbus.Boolean(False, variant_level=1),
        'Flags': dbus.Array(flags, signature='s', variant_level=1),
    }
    if mtu:
        props['MTU'] = dbus.UInt16(mtu, variant_level=1)
    self.AddObject(path, GATT_CHRC_IFACE, props, [
        ('ReadValue', 'a{sv}', 'ay', _read),
        ('WriteValue', 'aya{sv}', '', _write),
    ])
    for method_name, method in _notify_methods().items():
        mockobject.objects[path].methods[GATT_CHRC_IFACE][method_name] = (
            method._dbus_in_signature, method._dbus_out_signature, '', method)
    mockobject.objects[path].behaviour = {}
    _announce_object(path, GATT_CHRC_IFACE, props)
    return dbus.ObjectPath(path)


@dbus.service.method(MOCK, in_signature='oss', out_signature='o')
def AddGattDescriptor(self, chrc_path, name, uuid):
    path = chrc_path + '/' + name
    props = {
        'UUID': dbus.String(uuid, variant_level=1),
        'Characteristic': dbus.ObjectPath(chrc_path, variant_level=1),
        'Value': dbus.Array([], signature='y', variant_level=1),
    }
    self.AddObject(path, GATT_DESC_IFACE, props, [('ReadValue', 'a{sv}', 'ay', 'ret = dbus.Array([], signature="y")')])
    _announce_object(path, GATT_DESC_IFACE, props)
    return dbus.ObjectPath(path)


@dbus.service.method(MOCK, in_signature='oss', out_signature='')
def Behave(self, path, method, how):
    mockobject.objects[path].behaviour[method] = how


@dbus.service.method(MOCK, in_signature='o', out_signature='')
def DropLink(self, device_path):
    _disconnect(mockobject.objects[device_path])


@dbus.service.method(MOCK, in_signature='oay', out_signature='')
def Notify(self, chrc_path, value):
    '''The device's value changes; the service hears of it (and tells the Value change) only
    while some client has a notify session (it registered for notifications), else a read
    brings it.'''
    chrc = mockobject.objects[chrc_path]
    if not (_device_connected(_device_of(chrc)) and
            any(session.on and session.registered for session in _notify_clients(chrc).values())):
        chrc.props[GATT_CHRC_IFACE]['Value'] = dbus.Array(value, signature='y', variant_level=1)
        return
    _changed(chrc, GATT_CHRC_IFACE, {'Value': dbus.Array(value, signature='y', variant_level=1)})


# Calls of bridged characteristics waiting for Answer: id -> (method, characteristic, reply, fail).
_waiting = {}
_ids = itertools.count(1)


def _announce_request(chrc, method, args, value, write_type, ok, fail):
    '''Logs the call as the mock logs its own, applies Behave and announces it.'''
    chrc.call_log.append((int(time.time()), method, args))
    try:
        _behave(chrc, _device_of(chrc), method)
    except dbus.exceptions.DBusException as e:
        fail(e)
        return
    _announce(chrc, method, value, write_type, ok, fail)


def _waiting_register(chrc, done):
    '''A StartNotify that registers: the beacon's answer is the device's.'''
    _announce(chrc, 'StartNotify', [], '', lambda: done(None), done)


def _announce(chrc, method, value, write_type, ok, fail):
    request = 0
    if write_type == 'command':
        ok()
    else:
        request = next(_ids)
        _waiting[request] = (method, chrc, ok, fail)
    mockobject.objects['/'].EmitSignal(MOCK, 'GattRequest', 'tosays', [
        dbus.UInt64(request), dbus.ObjectPath(chrc.path), method,
        dbus.Array(value, signature='y'), write_type])


def _bridged_methods():
    '''The four methods of a bridged characteristic, answered asynchronously (made here, not
    at module level, so that the template loader does not take them for the mock's own).'''

    @dbus.service.method(GATT_CHRC_IFACE, in_signature='a{sv}', out_signature='ay', async_callbacks=('ok', 'fail'))
    def read_value(self, options, ok, fail):
        _announce_request(self, 'ReadValue', [options], [], '', ok, fail)

    @dbus.service.method(GATT_CHRC_IFACE, in_signature='aya{sv}', out_signature='', async_callbacks=('ok', 'fail'))
    def write_value(self, value, options, ok, fail):
        write_type = str(options.get('type', 'request'))
        _announce_request(self, 'WriteValue', [value, options], value, write_type, ok, fail)

    @dbus.service.method(GATT_CHRC_IFACE, in_signature='', out_signature='', async_callbacks=('ok', 'fail'),
                         sender_keyword='sender')
    def start_notify(self, ok, fail, sender=None):
        def register(done, chrc=self):
            # the beacon's answer stands for the device's: the session is registered meanwhile
            _waiting_register(chrc, done)
        _start_notify(self, sender, ok, fail, register)

    @dbus.service.method(GATT_CHRC_IFACE, in_signature='', out_signature='', async_callbacks=('ok', 'fail'),
                         sender_keyword='sender')
    def stop_notify(self, ok, fail, sender=None):
        if sender not in _notify_clients(self):
            fail(_no_session())
            return

        def stopped(chrc=self, sender=sender):
            _end_session(chrc, sender)
            ok()
        _announce_request(self, 'StopNotify', [], [], '', stopped, fail)

    return {'ReadValue': read_value, 'WriteValue': write_value,
            'StartNotify': start_notify, 'StopNotify': stop_notify}


@dbus.service.method(MOCK, in_signature='o', out_signature='')
def BridgeCharacteristic(self, chrc_path):
    chrc = mockobject.objects[chrc_path]
    for name, method in _bridged_methods().items():
        chrc.methods[GATT_CHRC_IFACE][name] = (method._dbus_in_signature, method._dbus_out_signature, '', method)


@dbus.service.method(MOCK, in_signature='tsay', out_signature='')
def Answer(self, request, error, value):
    entry = _waiting.pop(int(request), None)
    if entry is None:
        return  # answered already, or never asked
    method, chrc, ok, fail = entry
    if str(error).startswith('att:'):
        fail(_att_error(int(str(error)[4:], 16)))
    elif error:
        fail(dbus.exceptions.DBusException('refused by the beacon', name=str(error)))
    elif method == 'ReadValue':
        ok(_read_done(chrc, value))
    else:
        ok()


# --- the object list, possibly answered late ------------------------------------------------

def _objects_now():
    return {dbus.ObjectPath(k): o.props for k, o in mockobject.objects.items() if k != '/'}


def _managed_objects_method():
    @dbus.service.method(OBJECT_MANAGER_IFACE, in_signature='', out_signature='a{oa{sa{sv}}}',
                         async_callbacks=('ok', 'fail'))
    def get_managed_objects(self, ok, fail):
        self.call_log.append((int(time.time()), 'GetManagedObjects', []))
        delays = self.listing_delays
        if delays:
            delay = delays.pop(0)
            GLib.timeout_add(delay, lambda: (ok(_objects_now()), False)[1])
        else:
            ok(_objects_now())
    return get_managed_objects


@dbus.service.method(MOCK, in_signature='uu', out_signature='')
def ListingDelay(self, ms, count):
    mockobject.objects['/'].listing_delays = [int(ms)] * int(count)


# --- discovery per client -------------------------------------------------------------------

class _Discovery:
    def __init__(self):
        self.clients = {}    # unique name -> {'stopping': bool, 'watch': name watch}
        self.filters = {}    # unique name -> the discovery filter it set (a dict)
        self.script = []     # outcomes of the next StartDiscovery calls
        self.stop_delay = 0


def _discovery(adapter):
    if not hasattr(adapter, 'discovery'):
        adapter.discovery = _Discovery()
    return adapter.discovery


def _set_discovering(adapter):
    on = bool(_discovery(adapter).clients)
    if bool(adapter.props[ADAPTER].get('Discovering', False)) == on:
        return
    _changed(adapter, ADAPTER, {'Discovering': dbus.Boolean(on, variant_level=1)})


def _drop_client(adapter, sender):
    entry = _discovery(adapter).clients.pop(sender, None)
    _discovery(adapter).filters.pop(sender, None)
    if entry is None:
        return
    if entry.get('watch') is not None:
        entry['watch'].cancel()
    c = getattr(adapter, 'controller', None)
    if c is not None and not _discovery(adapter).clients:
        c.stop()
    _set_discovering(adapter)


def _discovery_methods():
    @dbus.service.method(ADAPTER, in_signature='', out_signature='', sender_keyword='sender',
                         async_callbacks=('ok', 'fail'))
    def start_discovery(self, ok, fail, sender=None):
        self.call_log.append((int(time.time()), 'StartDiscovery', []))
        self.MethodCalled('StartDiscovery', [])
        d = _discovery(self)
        how = d.script.pop(0) if d.script else ''
        if how == 'no-reply':
            return
        if how:
            fail(dbus.exceptions.DBusException('failed as told', name=how))
            return
        if sender in d.clients:
            fail(dbus.exceptions.DBusException('Operation already in progress', name='org.bluez.Error.InProgress'))
            return
        if not self.props[ADAPTER].get('Powered', False):
            fail(dbus.exceptions.DBusException('Resource Not Ready', name='org.bluez.Error.NotReady'))
            return
        entry = {'stopping': False, 'watch': None}
        d.clients[sender] = entry

        def gone(owner, adapter=self, sender=sender):
            if not owner:
                _drop_client(adapter, sender)
        entry['watch'] = self.connection.watch_name_owner(sender, gone)
        c = getattr(self, 'controller', None)
        if c is not None and len(d.clients) == 1:
            # The discovery enables the scan now (hci_active_scan_sync): the duplicate filter is
            # off only if a monitor is registered with the kernel at this moment; one added
            # later leaves the running scan as it is (hci_update_passive_scan_sync).
            c.stop()
            c.enabled_dup = not _monitoring(self)
        ok()
        _set_discovering(self)

    @dbus.service.method(ADAPTER, in_signature='', out_signature='', sender_keyword='sender',
                         async_callbacks=('ok', 'fail'))
    def stop_discovery(self, ok, fail, sender=None):
        self.call_log.append((int(time.time()), 'StopDiscovery', []))
        self.MethodCalled('StopDiscovery', [])
        d = _discovery(self)
        entry = d.clients.get(sender)
        if entry is None:
            fail(dbus.exceptions.DBusException('No discovery started', name='org.bluez.Error.Failed'))
            return
        if entry['stopping']:
            fail(dbus.exceptions.DBusException('Operation already in progress', name='org.bluez.Error.InProgress'))
            return
        if d.stop_delay and len(d.clients) == 1:
            entry['stopping'] = True

            def done(adapter=self, sender=sender):
                _drop_client(adapter, sender)
                ok()
                return False
            GLib.timeout_add(d.stop_delay, done)
            return
        _drop_client(self, sender)
        ok()

    @dbus.service.method(ADAPTER, in_signature='a{sv}', out_signature='', sender_keyword='sender')
    def set_discovery_filter(self, discovery_filter, sender=None):
        '''Kept per client as bluetoothd keeps it (set_discovery_filter in src/adapter.c: an
        empty dictionary clears the client's filter).'''
        self.call_log.append((int(time.time()), 'SetDiscoveryFilter', [discovery_filter]))
        self.MethodCalled('SetDiscoveryFilter', [discovery_filter])
        self.props[ADAPTER]['DiscoveryFilter'] = discovery_filter
        d = _discovery(self)
        if discovery_filter:
            d.filters[sender] = dict(discovery_filter)
        else:
            d.filters.pop(sender, None)

    return {'StartDiscovery': start_discovery, 'StopDiscovery': stop_discovery,
            'SetDiscoveryFilter': set_discovery_filter}


def _per_client_discovery(adapter):
    for name, method in _discovery_methods().items():
        adapter.methods[ADAPTER][name] = (method._dbus_in_signature, method._dbus_out_signature, '', method)
    _discovery(adapter)


@dbus.service.method(bluez5.BLUEZ_MOCK_IFACE, in_signature='ss', out_signature='s')
def AddAdapter(self, device_name, system_name):
    path = bluez5.AddAdapter(self, device_name, system_name)
    _per_client_discovery(mockobject.objects[path])
    return path


@dbus.service.method(MOCK, in_signature='ob', out_signature='')
def SetPowered(self, adapter_path, powered):
    '''Powers the adapter on or off; powered off, its discovery list is emptied.'''
    adapter = mockobject.objects[adapter_path]
    if not powered:
        for sender in list(_discovery(adapter).clients):
            _drop_client(adapter, sender)
    _changed(adapter, ADAPTER, {'Powered': dbus.Boolean(bool(powered), variant_level=1)})


@dbus.service.method(MOCK, in_signature='oas', out_signature='')
def ScriptDiscovery(self, adapter_path, outcomes):
    _discovery(mockobject.objects[adapter_path]).script = [str(o) for o in outcomes]


@dbus.service.method(MOCK, in_signature='ou', out_signature='')
def StopDelay(self, adapter_path, ms):
    _discovery(mockobject.objects[adapter_path]).stop_delay = int(ms)


@dbus.service.method(MOCK, in_signature='o', out_signature='as')
def DiscoveryClients(self, adapter_path):
    return dbus.Array(sorted(_discovery(mockobject.objects[adapter_path]).clients), signature='s')


# --- one advertising frame heard --------------------------------------------------------------

RSSI_THRESHOLD = 8  # src/device.c: an unfiltered discovery tells changes of 8 dBm or more


def _filter_match(filters, uuids, rssi):
    '''is_filter_match (src/adapter.c): some client's filter takes the frame (its service UUIDs,
    then its RSSI threshold; a client without a filter takes every frame).'''
    for f in filters:
        if f is None:
            return True
        wanted = [str(u).lower() for u in f.get('UUIDs', [])]
        if wanted and not any(u in uuids for u in wanted):
            continue
        if 'RSSI' not in f or int(f['RSSI']) <= rssi:
            return True
    return False


def _bytes(data):
    return [int(b) for b in data]


@dbus.service.method(MOCK, in_signature='onnsasa{qay}a{say}', out_signature='')
def Advertise(self, device_path, rssi, tx_power, name, uuids, manufacturer, service_data):
    '''One frame of the device heard while discovering, as btd_adapter_update_found_device
    (src/adapter.c) takes it into the device: device_set_rssi_with_delta, device_set_tx_power,
    btd_device_device_set_name, device_add_eir_uuids, device_set_manufacturer_data and
    device_set_service_data (src/device.c, with bt_ad_add_manufacturer_data and
    bt_ad_add_service_data of src/shared/ad.c). Each of them tells a property only when it
    changed; what they told goes out in one PropertiesChanged with the values as they are
    then, as gdbus batches property changes until the main loop is idle.'''
    device = mockobject.objects[device_path]
    props = device.props[DEVICE]
    adapter = mockobject.objects[str(props['Adapter'])]
    d = _discovery(adapter)
    if not d.clients:
        return  # "if (!adapter->discovering && !monitoring) return"
    filters = [d.filters.get(sender) for sender in d.clients]
    filtered = any(f is not None for f in filters)  # adapter->filtered_discovery
    uuids = [str(u).lower() for u in uuids]
    rssi = int(rssi)
    if filtered and not _filter_match(filters, uuids, rssi):
        return
    changed = []

    # device_set_rssi_with_delta: a filtered discovery has a threshold of 0, so it tells
    # the signal strength of every frame, the same or not.
    old = int(props.get('RSSI', 0))
    threshold = 0 if filtered else RSSI_THRESHOLD
    if (old != rssi) if (rssi == 0 or old == 0) else abs(old - rssi) >= threshold:
        props['RSSI'] = dbus.Int16(rssi, variant_level=1)
        changed.append('RSSI')
    # device_set_tx_power (127: the frame has none)
    if tx_power != 127 and int(props.get('TxPower', 127)) != tx_power:
        props['TxPower'] = dbus.Int16(tx_power, variant_level=1)
        changed.append('TxPower')
    # btd_device_device_set_name: the name and, with no alias of the host's, the alias
    if name and str(props.get('Name', '')) != name:
        props['Name'] = dbus.String(name, variant_level=1)
        props['Alias'] = dbus.String(name, variant_level=1)
        changed += ['Name', 'Alias']
    # device_add_eir_uuids: told when one is new
    known = [str(u) for u in props.get('UUIDs', [])]
    added = [u for u in uuids if u not in known]
    if added:
        props['UUIDs'] = dbus.Array(known + added, signature='s', variant_level=1)
        changed.append('UUIDs')
    # filter_duplicate_data: some client's filter asks for duplicate data
    duplicate = any(f is not None and bool(f.get('DuplicateData', False)) for f in filters)

    def take(key, entries, signature):
        # device_set_manufacturer_data / device_set_service_data: with duplicate data the
        # stored entries are cleared first, so every entry of the frame is new and told.
        old = props.get(key)
        store = {} if duplicate or not isinstance(old, dict) else {k: _bytes(v) for k, v in old.items()}
        told = False
        for k, data in entries.items():
            if store.get(k) == _bytes(data):
                continue  # bt_ad_add_*_data: the same data is no change
            store[k] = _bytes(data)
            told = True
        props[key] = dbus.Dictionary({k: dbus.Array(v, signature='y', variant_level=1) for k, v in store.items()},
                                     signature=signature, variant_level=1)
        if told:
            changed.append(key)

    if manufacturer:
        take('ManufacturerData', {dbus.UInt16(k): v for k, v in manufacturer.items()}, 'qv')
    if service_data:
        take('ServiceData', {dbus.String(str(k).lower()): v for k, v in service_data.items()}, 'sv')
    if changed:
        device.EmitSignal(dbus.PROPERTIES_IFACE, 'PropertiesChanged', 'sa{sv}as',
                          [DEVICE, {k: props[k] for k in changed}, []])


# --- passers-by: temporary devices that come, are heard and age out ---------------------------

class _PassersBy:
    def __init__(self):
        self.appeared = 0
        self.present = {}    # path -> (last heard, first heard)
        self.timers = []


_passers = _PassersBy()


def _random_address():
    first = random.randint(0, 0x3F) | 0x40   # resolvable private address
    return ':'.join(f'{b:02X}' for b in [first] + [random.randint(0, 255) for _ in range(5)])


def _passer_tick(adapter_path, heard_ms, every_ms, age_ms):
    now = time.monotonic()
    manager = mockobject.objects['/']
    for path, (last, first) in list(_passers.present.items()):
        obj = mockobject.objects.get(path)
        if obj is None:
            _passers.present.pop(path, None)
            continue
        if (now - first) * 1000 < heard_ms:
            if (now - last) * 1000 >= every_ms:
                payload = dbus.Array([random.randint(0, 255) for _ in range(8)], signature='y')
                obj.EmitSignal(dbus.PROPERTIES_IFACE, 'PropertiesChanged', 'sa{sv}as', [DEVICE, {
                    'RSSI': dbus.Int16(random.randint(-95, -60), variant_level=1),
                    'ManufacturerData': dbus.Dictionary({dbus.UInt16(0x0075): payload}, signature='qv',
                                                        variant_level=1),
                }, []])
                _passers.present[path] = (now, first)
        elif (now - last) * 1000 >= age_ms:
            manager.RemoveObject(path)
            manager.EmitSignal(OBJECT_MANAGER_IFACE, 'InterfacesRemoved', 'oas', [dbus.ObjectPath(path), [DEVICE]])
            del _passers.present[path]
    return True


def _passer_arrives(adapter_path):
    address = _random_address()
    path = adapter_path + '/dev_' + address.replace(':', '_')
    if path in mockobject.objects:
        return True
    props = {
        'Address': dbus.String(address, variant_level=1),
        'AddressType': dbus.String('random', variant_level=1),
        'Alias': dbus.String(address.replace(':', '-'), variant_level=1),
        'Adapter': dbus.ObjectPath(adapter_path, variant_level=1),
        'Paired': dbus.Boolean(False, variant_level=1),
        'Connected': dbus.Boolean(False, variant_level=1),
        'RSSI': dbus.Int16(random.randint(-95, -60), variant_level=1),
        'ManufacturerData': dbus.Dictionary({dbus.UInt16(0x0075): dbus.Array([1, 2, 3], signature='y')},
                                            signature='qv', variant_level=1),
    }
    mockobject.objects['/'].AddObject(path, DEVICE, props, [])
    _announce_object(path, DEVICE, props)
    now = time.monotonic()
    _passers.present[path] = (now, now)
    _passers.appeared += 1
    return True


@dbus.service.method(MOCK, in_signature='ouuuu', out_signature='')
def PassersBy(self, adapter_path, per_second, heard_ms, every_ms, age_ms):
    for timer in _passers.timers:
        GLib.source_remove(timer)
    _passers.timers = []
    if not per_second:
        return
    path = str(adapter_path)
    _passers.timers.append(GLib.timeout_add(max(1, 1000 // int(per_second)), _passer_arrives, path))
    _passers.timers.append(GLib.timeout_add(max(10, min(int(every_ms), 100)), _passer_tick, path, int(heard_ms),
                                            int(every_ms), int(age_ms)))


@dbus.service.method(MOCK, in_signature='', out_signature='uu')
def PassersByCount(self):
    return dbus.UInt32(_passers.appeared), dbus.UInt32(len(_passers.present))


# --- the controller's duplicate filter under discovery ---------------------------------------
#
# Frames sent with AdvertiseThroughController(device, address, properties, at_ms) reach the bus as the kernel
# (Linux 6.1) and bluetoothd (5.66) pass them on from a controller that filters duplicates
# by address (it reports a device once per scan enable), on the frames' own clock (at_ms):
#
# - hci_start_discovery_sync (net/bluetooth/hci_sync.c): an LE discovery scans for
#   DISCOV_LE_TIMEOUT (10.24 s), then le_scan_disable ends it; bluetoothd's
#   discovering_callback (src/adapter.c) starts it again at once when the discovery is
#   filtered (no_scan_restart_delay, set in start_discovery_timeout when
#   current_discovery_filter is set), else after IDLE_DISCOV_TIMEOUT (5 s), during which
#   nothing is reported.
# - hci_active_scan_sync: the duplicate filter is on ("Default is to enable duplicates
#   filter") unless hci_is_adv_monitoring (a monitor is registered with the kernel); each
#   scan enable starts the filter afresh.
# - A client's non-empty discovery filter makes the discovery filtered: bluetoothd sends
#   MGMT_OP_START_SERVICE_DISCOVERY (start_discovery_timeout, discovery_filter_to_mgmt_cp,
#   the clients' filters merged as merge_discovery_filters does), the kernel filters results
#   (result_filtering, is_filter_match in net/bluetooth/mgmt.c: the RSSI threshold and the
#   UUIDs), and on a controller with HCI_QUIRK_STRICT_DUPLICATE_FILTER each result that
#   passes queues restart_le_scan: DISCOV_LE_RESTART_DELAY (200 ms) later the scan is
#   disabled and enabled again (le_scan_restart, hci_le_scan_restart_sync: with the
#   duplicate filter on), unless the scan ends before.
#
# The first scan is enabled when the discovery starts (its duplicate filter set by the monitors
# registered then); its time runs from the first frame sent while the adapter is discovering. Without
# Controller(adapter, ...) every frame is reported, as before.

DISCOV_LE_TIMEOUT_MS = 10240
IDLE_DISCOV_TIMEOUT_MS = 5000
DISCOV_LE_RESTART_DELAY_MS = 200
MONITOR_MANAGER = 'org.bluez.AdvertisementMonitorManager1'
MONITOR = 'org.bluez.AdvertisementMonitor1'


class _Controller:
    def __init__(self, strict_quirk):
        self.strict_quirk = strict_quirk
        self.scan_end = None      # the current scan's end, on the frames' clock
        self.reported = set()     # addresses the duplicate filter has let through
        self.filter_dup = True
        self.restart_at = None
        self.counts = {}          # address -> [frames sent, frames reported]
        self.enabled_dup = None   # the filter as the discovery's start enabled the scan

    def stop(self):
        self.scan_end = self.restart_at = None
        self.reported = set()
        self.enabled_dup = None


def _merged_filter(d):
    '''(filtered, RSSI threshold or None, UUIDs or None) of the clients on the discovery
    list, merged as merge_discovery_filters merges them.'''
    filters = [d.filters.get(c) for c in d.clients]
    if not filters or all(f is None for f in filters):
        return False, None, None
    if any(f is None for f in filters):
        return True, None, None   # regular and filtered clients: every result
    rssi = None
    for f in filters:
        if 'RSSI' not in f:
            rssi = None
            break
        rssi = int(f['RSSI']) if rssi is None else min(rssi, int(f['RSSI']))
    uuids = set()
    for f in filters:
        if not f.get('UUIDs'):
            uuids = None
            break
        uuids.update(str(u).lower() for u in f['UUIDs'])
    return True, rssi, uuids


def _monitoring(adapter):
    return bool(getattr(adapter, 'monitors', {}))


def _controller_passes(adapter, address, props, at):
    '''Whether the frame reaches the bus; the controller's and the kernel's state moves on.'''
    c = adapter.controller
    d = _discovery(adapter)
    counts = c.counts.setdefault(address, [0, 0])
    counts[0] += 1
    if not d.clients:
        c.stop()
        return False
    filtered, rssi_threshold, uuids = _merged_filter(d)
    if c.scan_end is None:
        c.scan_end = at + DISCOV_LE_TIMEOUT_MS
        dup = c.enabled_dup if c.enabled_dup is not None else not _monitoring(adapter)
        c.reported, c.filter_dup, c.restart_at = set(), dup, None
    while True:
        if c.restart_at is not None and c.restart_at <= at:
            # le_scan_restart: disabled and enabled again, the filter on and afresh.
            c.reported, c.filter_dup, c.restart_at = set(), True, None
            continue
        if at < c.scan_end:
            break
        # le_scan_disable, then bluetoothd starts the discovery again after its idle time.
        start = c.scan_end + (0 if filtered else IDLE_DISCOV_TIMEOUT_MS)
        if at < start:
            return False
        c.scan_end = start + DISCOV_LE_TIMEOUT_MS
        c.reported, c.filter_dup, c.restart_at = set(), not _monitoring(adapter), None
    if c.filter_dup and address in c.reported:
        return False
    c.reported.add(address)
    if filtered:
        rssi = int(props.get('RSSI', 127))
        if rssi_threshold is not None and (rssi == 127 or (rssi < rssi_threshold and not c.strict_quirk)):
            return False
        if uuids is not None:
            heard = {str(u).lower() for u in props.get('UUIDs', [])} | \
                    {str(u).lower() for u in props.get('ServiceData', {}).keys()}
            if not heard & uuids:
                return False
        if c.strict_quirk:
            if c.restart_at is None and at + DISCOV_LE_RESTART_DELAY_MS <= c.scan_end:
                c.restart_at = at + DISCOV_LE_RESTART_DELAY_MS
            if rssi_threshold is not None and rssi < rssi_threshold:
                return False
    counts[1] += 1
    return True


@dbus.service.method(MOCK, in_signature='ob', out_signature='')
def Controller(self, adapter_path, strict_quirk):
    '''From now on the adapter's controller filters duplicates by address; strict_quirk: its
    driver tells the kernel so (HCI_QUIRK_STRICT_DUPLICATE_FILTER).'''
    mockobject.objects[adapter_path].controller = _Controller(bool(strict_quirk))


@dbus.service.method(MOCK, in_signature='osa{sv}u', out_signature='b')
def AdvertiseThroughController(self, device_path, address, props, at_ms):
    '''A frame of the device at at_ms: reported (PropertiesChanged) when the controller and
    the kernel pass it on; returns whether they did.'''
    device = mockobject.objects[device_path]
    adapter = mockobject.objects[str(device.props[DEVICE]['Adapter'])]
    if getattr(adapter, 'controller', None) is not None and \
            not _controller_passes(adapter, str(address), props, int(at_ms)):
        return False
    device.EmitSignal(dbus.PROPERTIES_IFACE, 'PropertiesChanged', 'sa{sv}as', [DEVICE, props, []])
    _offer_to_monitors(adapter, device_path, props, at_ms)
    return True


@dbus.service.method(MOCK, in_signature='o', out_signature='a{s(uu)}')
def ControllerCounts(self, adapter_path):
    '''Per address: the frames sent, and those reported.'''
    c = mockobject.objects[adapter_path].controller
    return dbus.Dictionary({a: dbus.Struct((dbus.UInt32(n[0]), dbus.UInt32(n[1])), signature='uu')
                            for a, n in c.counts.items()}, signature='s(uu)')


# --- advertisement monitors (bluetoothd -E) ---------------------------------------------------
#
# src/adv_monitor.c: with experimental features on (adapter_register creates the manager
# only under G_DBUS_FLAG_ENABLE_EXPERIMENTAL), each LE adapter offers
# AdvertisementMonitorManager1. RegisterMonitor(app) is answered only once the manager has
# read the application's objects (its ObjectManager; app_ready_cb replies to the kept
# message); each AdvertisementMonitor1 of Type "or_patterns" with valid Patterns is
# registered with the kernel (merged_pattern_send_add: MGMT_OP_ADD_ADV_PATTERNS_MONITOR;
# parse_adv_monitor_pattern bounds offset and length by the 31 bytes of advertising data)
# and told Activate. A registered monitor makes hci_is_adv_monitoring true: the duplicate
# filter is off from the next scan enable on. An application that leaves the bus loses its
# monitors.
#
# Each advertisement the kernel reports that matches a monitor's patterns goes to
# adv_monitor_filter_rssi: with no RSSI thresholds or time-outs set (parse_rssi_and_timeout),
# DeviceFound is called for every one; with them, the device is tracked and DeviceFound
# called once it stayed above the high threshold for the high time-out, DeviceLost once it
# stayed below the low one (or went unheard) for the low time-out. Only frames sent through
# AdvertiseThroughController are offered to the monitors (they carry the frames' clock).

UNSET_RSSI = 127


def _rssi_parameters(props):
    '''parse_rssi_and_timeout: None when all are unset (DeviceFound for every match), else
    (high, high time-out, low, low time-out) with the defaults filled in; False when invalid.'''
    h = int(props.get('RSSIHighThreshold', UNSET_RSSI))
    l = int(props.get('RSSILowThreshold', UNSET_RSSI))
    ht = int(props.get('RSSIHighTimeout', 0))
    lt = int(props.get('RSSILowTimeout', 0))
    period = int(props.get('RSSISamplingPeriod', 256))
    if h == UNSET_RSSI and l == UNSET_RSSI and ht == 0 and lt == 0 and period == 256:
        return None
    if l == UNSET_RSSI:
        l = -127
    if h == UNSET_RSSI:
        h = l
    lt = lt or 5   # ADV_MONITOR_DEFAULT_LOW_TIMEOUT
    ht = ht or 10  # ADV_MONITOR_DEFAULT_HIGH_TIMEOUT
    if period == 256:
        period = 0
    if not (-127 <= h <= 20 and -127 <= l <= 20 and h >= l and 1 <= ht <= 300 and 1 <= lt <= 300 and period <= 255):
        return False
    return (h, ht, l, lt)


class _Monitor:
    def __init__(self, patterns, rssi):
        self.patterns = [(int(p[0]), int(p[1]), [int(b) for b in p[2]]) for p in patterns]
        self.rssi = rssi
        self.devices = {}   # device path -> {'found', 'high_first', 'low_first', 'last_seen'}


def _read_monitors(adapter, sender, app_path, ok, fail):
    bus = adapter.connection
    try:
        objects = bus.get_object(sender, app_path, introspect=False).GetManagedObjects(dbus_interface=OBJECT_MANAGER_IFACE)
    except dbus.exceptions.DBusException as e:
        watch = adapter.monitor_apps.pop((sender, app_path), None)
        if watch is not None:
            watch.cancel()
        fail(dbus.exceptions.DBusException('Failed to read the application: %s' % e, name='org.bluez.Error.Failed'))
        return False
    for path, interfaces in objects.items():
        props = interfaces.get(MONITOR)
        if props is None or str(props.get('Type', '')) != 'or_patterns':
            continue
        patterns = props.get('Patterns', [])
        if not patterns or any(int(p[0]) >= 31 or len(p[2]) == 0 or int(p[0]) + len(p[2]) > 31
                               for p in patterns):
            continue
        rssi = _rssi_parameters(props)
        if rssi is False:
            continue
        adapter.monitors[(sender, str(path))] = _Monitor(patterns, rssi)
        try:
            bus.get_object(sender, path, introspect=False).Activate(dbus_interface=MONITOR, ignore_reply=True)
        except dbus.exceptions.DBusException:
            pass
        # For the tests: the monitor is in force from now on.
        adapter.EmitSignal(MOCK, 'MonitorActivated', 'o', [dbus.ObjectPath(path)])
    ok()  # app_ready_cb
    return False


def _ad_structures(props):
    '''The advertising data's (type, bytes) of a frame's ManufacturerData and ServiceData.'''
    out = []
    for company, data in dict(props.get('ManufacturerData', {})).items():
        out.append((0xFF, [int(company) & 0xFF, int(company) >> 8] + _bytes(data)))
    for uuid, data in dict(props.get('ServiceData', {})).items():
        text = str(uuid).lower()
        if text.startswith('0000') and text.endswith('-0000-1000-8000-00805f9b34fb'):
            short = int(text[4:8], 16)
            out.append((0x16, [short & 0xFF, short >> 8] + _bytes(data)))
    return out


def _matches(monitor, structures):
    return any(t == ad_type and data[start:start + len(content)] == content
               for start, ad_type, content in monitor.patterns for t, data in structures)


def _call_monitor(adapter, key, method, device_path):
    adapter.monitor_calls[method] = adapter.monitor_calls.get(method, 0) + 1
    try:
        adapter.connection.get_object(key[0], key[1], introspect=False).get_dbus_method(method, MONITOR)(
            dbus.ObjectPath(device_path), ignore_reply=True)
    except dbus.exceptions.DBusException:
        pass


def _offer_to_monitors(adapter, device_path, props, at_ms):
    '''btd_adv_monitor_notify_monitors and adv_monitor_filter_rssi, on the frames' clock (whole
    seconds, as time() gives them).'''
    monitors = getattr(adapter, 'monitors', {})
    if not monitors:
        return
    now = int(at_ms) // 1000
    rssi = int(props.get('RSSI', 127))
    structures = _ad_structures(props)
    for key, m in list(monitors.items()):
        # handle_device_lost_timeout: devices gone quiet for the low time-out are lost
        if m.rssi is not None:
            for path, dev in list(m.devices.items()):
                if dev['found'] and now - dev['last_seen'] >= m.rssi[3]:
                    dev['found'] = False
                    _call_monitor(adapter, key, 'DeviceLost', path)
        if not _matches(m, structures):
            continue
        if m.rssi is None:
            _call_monitor(adapter, key, 'DeviceFound', device_path)
            continue
        high, high_timeout, low, low_timeout = m.rssi
        dev = m.devices.setdefault(device_path, {'found': False, 'high_first': None, 'low_first': None,
                                                 'last_seen': None})
        if dev['last_seen'] is not None:
            if now - dev['last_seen'] > high_timeout:
                dev['high_first'] = None
            if now - dev['last_seen'] > low_timeout:
                dev['low_first'] = None
        dev['last_seen'] = now
        if not dev['found'] and rssi > high:
            if dev['high_first'] is not None:
                if now - dev['high_first'] >= high_timeout:
                    dev['found'] = True
                    _call_monitor(adapter, key, 'DeviceFound', device_path)
            else:
                dev['high_first'] = now
        else:
            dev['high_first'] = None
        if dev['found'] and rssi < low:
            if dev['low_first'] is not None:
                if now - dev['low_first'] >= low_timeout:
                    dev['found'] = False
                    _call_monitor(adapter, key, 'DeviceLost', device_path)
            else:
                dev['low_first'] = now
        else:
            dev['low_first'] = None


def _monitor_methods():
    @dbus.service.method(MONITOR_MANAGER, in_signature='o', out_signature='', sender_keyword='sender',
                         async_callbacks=('ok', 'fail'))
    def register_monitor(self, application, ok, fail, sender=None):
        self.call_log.append((int(time.time()), 'RegisterMonitor', [application]))
        self.MethodCalled('RegisterMonitor', [application])
        key = (sender, str(application))
        if key in self.monitor_apps:
            fail(dbus.exceptions.DBusException('Already registered', name='org.bluez.Error.AlreadyExists'))
            return

        def gone(owner, adapter=self, sender=sender):
            if not owner:
                for k in [k for k in adapter.monitors if k[0] == sender]:
                    del adapter.monitors[k]
                for k in [k for k in adapter.monitor_apps if k[0] == sender]:
                    adapter.monitor_apps.pop(k).cancel()
        self.monitor_apps[key] = self.connection.watch_name_owner(sender, gone)
        read = (self, sender, str(application), ok, fail)
        if getattr(self, 'monitor_reads_held', None) is not None:
            self.monitor_reads_held.append(read)
        else:
            GLib.idle_add(_read_monitors, *read)

    @dbus.service.method(MONITOR_MANAGER, in_signature='o', out_signature='', sender_keyword='sender')
    def unregister_monitor(self, application, sender=None):
        self.call_log.append((int(time.time()), 'UnregisterMonitor', [application]))
        self.MethodCalled('UnregisterMonitor', [application])
        watch = self.monitor_apps.pop((sender, str(application)), None)
        if watch is None:
            raise dbus.exceptions.DBusException('No such application', name='org.bluez.Error.DoesNotExist')
        watch.cancel()
        for k in [k for k in self.monitors if k[0] == sender and k[1].startswith(str(application))]:
            del self.monitors[k]

    return {'RegisterMonitor': register_monitor, 'UnregisterMonitor': unregister_monitor}


@dbus.service.method(MOCK, in_signature='o', out_signature='')
def Experimental(self, adapter_path):
    '''The adapter offers AdvertisementMonitorManager1, as bluetoothd -E does.'''
    adapter = mockobject.objects[adapter_path]
    adapter.monitors = {}
    adapter.monitor_apps = {}
    adapter.monitor_calls = {}
    props = {
        'SupportedMonitorTypes': dbus.Array(['or_patterns'], signature='s', variant_level=1),
        'SupportedFeatures': dbus.Array([], signature='s', variant_level=1),
    }
    adapter.AddProperties(MONITOR_MANAGER, props)
    for name, method in _monitor_methods().items():
        adapter.methods.setdefault(MONITOR_MANAGER, {})[name] = (
            method._dbus_in_signature, method._dbus_out_signature, '', method)
    _announce_object(adapter_path, MONITOR_MANAGER, props)


@dbus.service.method(MOCK, in_signature='ob', out_signature='')
def HoldMonitorReads(self, adapter_path, hold):
    '''While held, a registered application is not read back, so RegisterMonitor stays
    unanswered; released, the held ones are read (and answered) in turn.'''
    adapter = mockobject.objects[adapter_path]
    held = getattr(adapter, 'monitor_reads_held', None)
    if hold:
        if held is None:
            adapter.monitor_reads_held = []
        return
    adapter.monitor_reads_held = None
    for read in held or []:
        GLib.idle_add(_read_monitors, *read)


@dbus.service.method(MOCK, in_signature='o', out_signature='')
def DropMonitorManager(self, adapter_path):
    '''The adapter stops offering advertisement monitors: its manager interface goes (with
    its monitors; calls still unanswered are not answered).'''
    adapter = mockobject.objects[adapter_path]
    for watch in adapter.monitor_apps.values():
        watch.cancel()
    adapter.monitor_apps = {}
    adapter.monitors = {}
    adapter.monitor_reads_held = None
    adapter.props.pop(MONITOR_MANAGER, None)
    adapter.methods.pop(MONITOR_MANAGER, None)
    mockobject.objects['/'].EmitSignal(OBJECT_MANAGER_IFACE, 'InterfacesRemoved', 'oas',
                                       [dbus.ObjectPath(adapter_path), [MONITOR_MANAGER]])


@dbus.service.method(MOCK, in_signature='o', out_signature='u')
def MonitorCount(self, adapter_path):
    '''How many monitors are registered with the kernel for the adapter.'''
    return dbus.UInt32(len(getattr(mockobject.objects[adapter_path], 'monitors', {})))


@dbus.service.method(MOCK, in_signature='o', out_signature='a{su}')
def MonitorCalls(self, adapter_path):
    '''How many times the adapter's monitors were called, by method (DeviceFound, DeviceLost).'''
    calls = getattr(mockobject.objects[adapter_path], 'monitor_calls', {})
    return dbus.Dictionary({k: dbus.UInt32(v) for k, v in calls.items()}, signature='su')
