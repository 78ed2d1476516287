'''The bluez5 template of python3-dbusmock, with what a GATT client needs on top.

Loaded by path (python3 -m dbusmock --template FILE). Everything of the bluez5 template
stays; the org.bluez.Mock interface gains:

- GattDevice(device, resolve): the device's Connect and Disconnect change its Connected
  (and, with resolve, ServicesResolved) properties the way the service does;
- AddGattService / AddGattCharacteristic / AddGattDescriptor: GATT objects under a device,
  announced with InterfacesAdded; characteristics answer ReadValue, WriteValue,
  StartNotify and StopNotify;
- Behave(path, method, how): how a characteristic's (or a GATT device's Connect) method answers from now on: '' as
  usual, an error name ('org.bluez.Error.NotPermitted') to fail with it, 'drop-link' to
  report the device disconnected before answering, 'remove-device' to remove the device
  before answering;
- Notify(characteristic, value): a notification (a change of its Value);
- DropLink(device): the link to a GATT device goes away (its Connected and
  ServicesResolved become false), as when the device moves out of range;
- BridgeCharacteristic(characteristic): from then on the characteristic's ReadValue,
  WriteValue, StartNotify and StopNotify are answered by another process on the bus (a
  test that plays the beacon): each call is announced with the signal
  GattRequest(id, characteristic, method, value, write type) and answered once that
  process calls Answer(id, error name or '', value). A write of type "command" is answered
  at once and announced with id 0 (nothing to answer). Behave still applies first.
'''

import itertools
import time

import dbus
import dbus.service

from dbusmock import OBJECT_MANAGER_IFACE, mockobject
from dbusmock.templates import bluez5
from dbusmock.templates.bluez5 import *  # noqa: F401,F403 (the template's methods and names)

GATT_SERVICE_IFACE = 'org.bluez.GattService1'
GATT_CHRC_IFACE = 'org.bluez.GattCharacteristic1'
GATT_DESC_IFACE = 'org.bluez.GattDescriptor1'
DEVICE = 'org.bluez.Device1'
MOCK = 'org.bluez.Mock'


def load(mock, parameters):
    bluez5.load(mock, parameters)


def _changed(obj, interface, props):
    for name, value in props.items():
        obj.props.setdefault(interface, {})[name] = value
    obj.EmitSignal(dbus.PROPERTIES_IFACE, 'PropertiesChanged', 'sa{sv}as', [interface, props, []])


def _connect(device):
    _behave(device, device.path, 'Connect')
    _changed(device, DEVICE, {'Connected': dbus.Boolean(True, variant_level=1)})
    if device.resolve_services:
        _changed(device, DEVICE, {'ServicesResolved': dbus.Boolean(True, variant_level=1)})


def _disconnect(device):
    _changed(device, DEVICE, {'ServicesResolved': dbus.Boolean(False, variant_level=1),
                              'Connected': dbus.Boolean(False, variant_level=1)})


@dbus.service.method(MOCK, in_signature='ob', out_signature='')
def GattDevice(self, device_path, resolve):
    device = mockobject.objects[device_path]
    device.resolve_services = bool(resolve)
    device.behaviour = {}
    device.AddMethods(DEVICE, [('Connect', '', '', _connect), ('Disconnect', '', '', _disconnect)])


def _announce(path, interface, props):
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
    _announce(path, GATT_SERVICE_IFACE, props)
    return dbus.ObjectPath(path)


def _device_of(chrc):
    return str(chrc.props[GATT_CHRC_IFACE]['Service']).rsplit('/', 1)[0]


def _behave(obj, device_path, method):
    '''Does what was set for the method before it answers as usual (or raises the error).'''
    how = obj.behaviour.get(method, '')
    if not how:
        return
    if how == 'drop-link':
        _disconnect(mockobject.objects[device_path])
    elif how == 'remove-device':
        mockobject.objects['/'].RemoveObject(device_path)
        mockobject.objects['/'].EmitSignal(OBJECT_MANAGER_IFACE, 'InterfacesRemoved', 'oas',
                                           [dbus.ObjectPath(device_path), [DEVICE]])
    else:
        raise dbus.exceptions.DBusException('failed as told', name=how)


def _read(chrc, options):
    _behave(chrc, _device_of(chrc), 'ReadValue')
    return dbus.Array(chrc.props[GATT_CHRC_IFACE]['Value'], signature='y')


def _write(chrc, value, options):
    _behave(chrc, _device_of(chrc), 'WriteValue')
    chrc.props[GATT_CHRC_IFACE]['Value'] = dbus.Array(value, signature='y', variant_level=1)


def _start_notify(chrc):
    _behave(chrc, _device_of(chrc), 'StartNotify')
    chrc.props[GATT_CHRC_IFACE]['Notifying'] = dbus.Boolean(True, variant_level=1)


def _stop_notify(chrc):
    _behave(chrc, _device_of(chrc), 'StopNotify')
    chrc.props[GATT_CHRC_IFACE]['Notifying'] = dbus.Boolean(False, variant_level=1)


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
        ('StartNotify', '', '', _start_notify),
        ('StopNotify', '', '', _stop_notify),
    ])
    mockobject.objects[path].behaviour = {}
    _announce(path, GATT_CHRC_IFACE, props)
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
    _announce(path, GATT_DESC_IFACE, props)
    return dbus.ObjectPath(path)


@dbus.service.method(MOCK, in_signature='oss', out_signature='')
def Behave(self, path, method, how):
    mockobject.objects[path].behaviour[method] = how


@dbus.service.method(MOCK, in_signature='o', out_signature='')
def DropLink(self, device_path):
    _disconnect(mockobject.objects[device_path])


@dbus.service.method(MOCK, in_signature='oay', out_signature='')
def Notify(self, chrc_path, value):
    _changed(mockobject.objects[chrc_path], GATT_CHRC_IFACE,
             {'Value': dbus.Array(value, signature='y', variant_level=1)})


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

    @dbus.service.method(GATT_CHRC_IFACE, in_signature='', out_signature='', async_callbacks=('ok', 'fail'))
    def start_notify(self, ok, fail):
        _announce_request(self, 'StartNotify', [], [], '', ok, fail)

    @dbus.service.method(GATT_CHRC_IFACE, in_signature='', out_signature='', async_callbacks=('ok', 'fail'))
    def stop_notify(self, ok, fail):
        _announce_request(self, 'StopNotify', [], [], '', ok, fail)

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
    if error:
        fail(dbus.exceptions.DBusException('refused by the beacon', name=str(error)))
    elif method == 'ReadValue':
        chrc.props[GATT_CHRC_IFACE]['Value'] = dbus.Array(value, signature='y', variant_level=1)
        ok(dbus.Array(value, signature='y'))
    else:
        if method in ('StartNotify', 'StopNotify'):
            chrc.props[GATT_CHRC_IFACE]['Notifying'] = dbus.Boolean(method == 'StartNotify', variant_level=1)
        ok()
